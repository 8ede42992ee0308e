// The Tables page: for systems whose discovery cannot list their tables, the
// user adds and removes a bridge's tables by hand.
(function () {
  'use strict';

  var listenersInstalled = false;

  function $(id) {
    return document.getElementById(id);
  }

  function current() {
    return window.collectionsManager || null;
  }

  var errorText = VelkUtils.errorText;

  function sameBridge(a, b) {
    return !!a && !!b && a.name === b.name && BridgeManager.sameSystem(a.system, b.system);
  }

  function eligibleOf(templates, bridges) {
    var manual = (templates || []).filter(function (t) {
      var match = t && t.match;
      return t && t.manual_collections === true && match && typeof match === 'object' && match.job === 'discover' && match.system;
    });
    return (bridges || []).filter(function (bridge) {
      return bridge && manual.some(function (t) { return BridgeManager.sameSystem(t.match.system, bridge.system); });
    });
  }

  function installListeners() {
    if (listenersInstalled) return;
    listenersInstalled = true;

    $('add-collection-btn').addEventListener('click', function () {
      var manager = current();
      if (manager) manager.toggleAddForm();
    });

    document.addEventListener('click', function (event) {
      var manager = current();
      var view = $('view-collections');
      if (!manager || !view || !view.contains(event.target)) return;
      var target = event.target;
      var item = target.closest('.collection-bridge-item');
      if (item) return manager.selectBridge(Number(item.dataset.index));
      var remove = target.closest('.collection-remove-btn');
      if (remove) return manager.removeCollection(remove.dataset.collectionId);
      if (target.closest('#new-collection-add')) return manager.addCollection();
      if (target.closest('#new-collection-cancel')) return manager.closeAddForm();
    });

    document.addEventListener('keydown', function (event) {
      if (event.key !== 'Enter') return;
      var id = event.target && event.target.id;
      if (id !== 'new-collection-id' && id !== 'new-collection-name') return;
      event.preventDefault();
      var manager = current();
      if (manager) manager.addCollection();
    });
  }

  class CollectionsManager {
    constructor(api) {
      this.api = api;
      this.templates = [];
      this.bridges = [];
      this.selectedBridge = null;
      this.collections = [];
      this.listenersSetup = false;
      this._lastLoaded = 0;
      this._cacheTTL = 300000;
      this._eligible = [];
      // Only the newest tables load, for the bridge still selected, draws.
      var self = this;
      this._turns = VelkUtils.turns(function () { return self._isCurrent(); });
      this._saving = false;
    }

    static eligibleBridges(templates, bridges) { return eligibleOf(templates, bridges); }

    // An answer for a manager that the page shell has since replaced, or for
    // a page that no longer holds the area, draws nothing.
    _isCurrent() {
      return window.collectionsManager === this && !!document && !!document.getElementById('view-collections');
    }

    async init() {
      if (this._lastLoaded && Date.now() - this._lastLoaded < this._cacheTTL) return;
      var results = await Promise.allSettled([this.api.getTemplates(), this.api.request('/api/bridges/status')]);
      var failures = [];
      if (results[0].status === 'fulfilled') {
        this.templates = BridgeManager.parseTemplates(VelkUtils.listFrom(results[0].value, 'templates'), ['match']);
      } else {
        this.templates = [];
        console.error('[Collections] Failed to load templates:', errorText(results[0].reason));
        failures.push('Failed to load templates: ' + errorText(results[0].reason));
      }
      if (results[1].status === 'fulfilled') {
        this.bridges = VelkUtils.listFrom(results[1].value, 'bridges');
      } else {
        this.bridges = [];
        console.error('[Collections] Failed to load bridges:', errorText(results[1].reason));
        failures.push('Failed to load bridges: ' + errorText(results[1].reason));
      }
      if (!this._isCurrent()) return;
      installListeners();
      this.listenersSetup = true;
      if (failures.length > 0) {
        $('collections-bridge-selector').innerHTML = failures.map(function (text) {
          return '<p class="error-message">' + VelkUtils.escapeHtml(text) + '</p>';
        }).join('');
        $('collections-manager-card').classList.add('hidden');
        return;
      }
      this.renderSelector();
      this._lastLoaded = Date.now();
    }

    invalidate() {
      this._lastLoaded = 0;
    }

    reset() {
      this._turns.reset();
      this.selectedBridge = null;
    }

    renderSelector() {
      var selector = $('collections-bridge-selector');
      var esc = VelkUtils.escapeHtml;
      this._eligible = eligibleOf(this.templates, this.bridges);
      if (this._eligible.length === 0) {
        selector.innerHTML = '<p class="text-muted">No bridges with manual table configuration found.</p>';
        $('collections-manager-card').classList.add('hidden');
        this.selectedBridge = null;
        return;
      }
      selector.innerHTML = '<div class="collections-bridge-list">' + this._eligible.map(function (bridge, i) {
        return '<div class="collection-bridge-item" role="button" tabindex="0" data-index="' + i + '">' +
          '<div class="collection-bridge-name">' + esc(bridge.display_name || bridge.name) + '</div>' +
          '<div class="collection-bridge-system text-muted">' + esc(bridge.system) + '</div>' +
          '</div>';
      }).join('') + '</div>';
      var previous = this.selectedBridge;
      var again = previous ? this._eligible.findIndex(function (b) { return sameBridge(b, previous); }) : -1;
      if (again >= 0) {
        this.selectBridge(again);
      } else {
        this.selectedBridge = null;
        this.closeAddForm();
        $('collections-manager-card').classList.add('hidden');
      }
    }

    selectBridge(index) {
      var bridge = this._eligible[index];
      if (!bridge) return;
      var items = $('collections-bridge-selector').querySelectorAll('.collection-bridge-item');
      for (var i = 0; i < items.length; i++) items[i].classList.toggle('active', i === index);
      if (!sameBridge(bridge, this.selectedBridge)) this.closeAddForm();
      this.selectedBridge = bridge;
      $('collections-manager-card').classList.remove('hidden');
      $('collections-bridge-title').textContent = 'Tables \u2014 ' + (bridge.display_name || bridge.name);
      return this.loadCollections();
    }

    _path(bridge) {
      return '/api/collections/' + VelkUtils.pathSegment(bridge.name);
    }

    async loadCollections() {
      var bridge = this.selectedBridge;
      if (!bridge || !this._turns.alive()) return;
      var turn = this._turns.next('tables');
      var list = $('collections-list');
      list.innerHTML = VelkUtils.skeleton(1);
      var answer;
      try {
        answer = await this.api.request(this._path(bridge));
      } catch (e) {
        if (!turn.current()) return;
        list.innerHTML = '<p class="error-message">Failed to load tables: ' + VelkUtils.escapeHtml(errorText(e)) + '</p>';
        return;
      }
      if (!turn.current()) return;
      this.collections = VelkUtils.listFrom(answer && answer.collections);
      this.renderCollections();
    }

    renderCollections() {
      var list = $('collections-list');
      var esc = VelkUtils.escapeHtml;
      if (this.collections.length === 0) {
        list.innerHTML = '<p class="text-muted">No tables configured yet. Click "+ Add Table" to add one.</p>';
        return;
      }
      list.innerHTML = this.collections.map(function (c) {
        var meta = ['ID: ' + esc(c.collection_id)];
        if (c.container_id && c.container_id !== 'default') meta.push('Container: ' + esc(c.container_id));
        if (c.added_by) meta.push('by ' + esc(c.added_by));
        return '<div class="list-item collection-item">' +
          '<div class="list-item-content">' +
          '<div class="list-item-title"><strong>' + esc(c.display_name || c.collection_id) + '</strong></div>' +
          '<div class="list-item-meta">' + meta.join(' \u00B7 ') + '</div>' +
          '</div>' +
          '<div class="list-item-actions"><button type="button" class="btn-danger btn-sm collection-remove-btn" title="Remove" data-collection-id="' +
          esc(c.collection_id) + '">\u00D7</button></div>' +
          '</div>';
      }).join('');
    }

    toggleAddForm() {
      if (!this.selectedBridge) return;
      if ($('new-collection-form')) {
        this.closeAddForm();
        return;
      }
      var form = document.createElement('div');
      form.id = 'new-collection-form';
      form.className = 'collection-add-form';
      form.innerHTML = '<div class="form-group">' +
        '<label for="new-collection-id">Table / Collection ID</label>' +
        '<input type="text" id="new-collection-id" placeholder="e.g. transaction, customer, item" autocomplete="off">' +
        '<p class="help-text">The exact table name as used in queries</p>' +
        '</div>' +
        '<div class="form-group">' +
        '<label for="new-collection-name">Display Name (optional)</label>' +
        '<input type="text" id="new-collection-name" placeholder="e.g. Transactions" autocomplete="off">' +
        '</div>' +
        '<div class="collection-add-actions">' +
        '<button type="button" id="new-collection-add" class="btn-primary btn-sm">Add</button>' +
        '<button type="button" id="new-collection-cancel" class="btn-secondary btn-sm">Cancel</button>' +
        '</div>' +
        '<div id="new-collection-error" class="error"></div>';
      var list = $('collections-list');
      list.parentNode.insertBefore(form, list);
      this._saving = false;
      $('new-collection-id').focus();
    }

    closeAddForm() {
      var form = $('new-collection-form');
      if (form) form.remove();
      this._saving = false;
    }

    async addCollection() {
      var bridge = this.selectedBridge;
      var button = $('new-collection-add');
      if (!bridge || !button || this._saving) return;
      var form = $('new-collection-form');
      var error = $('new-collection-error');
      var id = $('new-collection-id').value.trim();
      var name = $('new-collection-name').value.trim();
      error.textContent = '';
      if (!id) {
        error.textContent = 'Table ID is required';
        return;
      }
      this._saving = true;
      button.disabled = true;
      button.textContent = 'Saving...';
      // The addition ends in its sign-in, through whichever manager holds the
      // area by then; it closes only the form it was typed into.
      var done = VelkUtils.signIn();
      try {
        await this.api.request(this._path(bridge), {
          method: 'POST',
          body: JSON.stringify({
            collections: [{ collection_id: id, display_name: name || id, container_id: bridge.system || 'default' }]
          })
        });
      } catch (e) {
        this._saving = false;
        button.disabled = false;
        button.textContent = 'Add';
        error.textContent = (e && e.message) || 'Failed to add table';
        return;
      }
      if (!done.current()) return;
      var m = current() || this;
      if ($('new-collection-form') === form) m.closeAddForm();
      if (sameBridge(bridge, m.selectedBridge)) await m.loadCollections();
    }

    async removeCollection(collectionId) {
      var bridge = this.selectedBridge;
      if (!bridge) return;
      var yes = await VelkUtils.confirmDialog({
        title: 'Remove Table',
        message: 'Remove table "' + collectionId + '" from this bridge?'
      });
      if (!yes) return;
      var done = VelkUtils.signIn();
      try {
        await this.api.request(this._path(bridge) + '/' + VelkUtils.pathSegment(collectionId), { method: 'DELETE' });
      } catch (e) {
        console.error('Failed to remove table: ' + errorText(e));
        return;
      }
      var m = done.current() ? (current() || this) : null;
      if (m && sameBridge(bridge, m.selectedBridge)) await m.loadCollections();
    }
  }

  window.CollectionsManager = CollectionsManager;
})();
