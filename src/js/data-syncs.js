// The Data Syncs page: saved sync definitions, the target form with its
// bridge / container / table cascade, and preview, diff and execution.
(function () {
  'use strict';

  var esc = function (value) { return VelkUtils.escapeHtml(value); };
  var CUSTOM = '__custom__';
  var DISCOVERING = '<option value="" data-pending="1">Discovering...</option>';
  var SYNC_ID = /^[a-z0-9_\-]+$/;

  function $(id) {
    return document.getElementById(id);
  }

  var errorText = VelkUtils.errorText;

  var asList = VelkUtils.asList;

  function present(value) {
    return value !== null && value !== undefined && value !== '';
  }

  var asText = VelkUtils.valueText;

  function setHidden(el, hidden) {
    if (el) el.classList.toggle('hidden', hidden);
  }

  function firstPresent(row, keys) {
    for (var i = 0; i < keys.length; i++) {
      if (row[keys[i]] !== undefined && row[keys[i]] !== null) return row[keys[i]];
    }
    return undefined;
  }

  function nameOf(entry) {
    return entry && typeof entry === 'object' ? entry.name : entry;
  }

  // Rows with a source or a target, trimmed.
  function cleanMappings(rows) {
    return asList(rows).map(function (r) {
      return { source: String((r && r.source) || '').trim(), target: String((r && r.target) || '').trim() };
    }).filter(function (r) { return r.source !== '' || r.target !== ''; });
  }

  function option(value, label) {
    return '<option value="' + esc(value) + '">' + esc(label) + '</option>';
  }

  var listenersSetup = false;
  // The turns of every Data Syncs manager: an open form or preview outlives
  // the manager that drew it when the header's refresh makes the next one.
  var AREA = VelkUtils.turns();

  function current() {
    return window.dataSyncManager || null;
  }

  function setupListeners() {
    if (listenersSetup) return;
    listenersSetup = true;
    document.addEventListener('click', function (event) {
      var target = event.target;
      if (!target || typeof target.closest !== 'function') return;
      var m = current();
      if (!m) return;
      if (target.closest('#refresh-syncs-btn')) {
        m.invalidate();
        m.init();
        return;
      }
      if (target.closest('#create-sync-btn')) return void m.showCreateForm();
      if (target.closest('#cancel-sync-form-btn') || target.closest('#cancel-sync-preview-btn')) return void m.backToList();
      if (target.closest('#close-sync-results-btn')) return void setHidden($('sync-results-section'), true);
      var item = target.closest('#data-syncs-list button[data-sync-id]');
      if (item) {
        var id = item.getAttribute('data-sync-id');
        if (item.classList.contains('preview-sync-btn') || item.classList.contains('execute-sync-btn')) m.showPreviewPanel(id);
        else if (item.classList.contains('edit-sync-btn')) m.showEditForm(id);
        else if (item.classList.contains('delete-sync-btn')) m.deleteSyncDefinition(id);
        return;
      }
      if (target.closest('#sync-form-container')) {
        if (target.closest('#sync-discover-btn')) m.discoverColumns();
        else if (target.closest('#sync-automap-btn')) m.autoMapColumns();
        else if (target.closest('#sync-add-row-btn')) m.addMappingRow();
        else if (target.closest('.sync-map-remove')) m.removeMappingRow(target.closest('tr'));
        return;
      }
      if (target.closest('#sync-preview-container')) {
        var tile = target.closest('.sync-diff-tile[data-category]');
        if (tile) m.loadDiffDetail(tile.getAttribute('data-category'));
        else if (target.closest('#sync-preview-btn')) m.runPreview();
        else if (target.closest('#sync-execute-btn')) m.executeSync(m._previewSyncId());
      }
    });
    document.addEventListener('change', function (event) {
      var target = event.target;
      var m = current();
      if (!m || !target || !target.id) return;
      if (target.id === 'sync-bridge-select') m.onBridgeChange();
      else if (target.id === 'sync-container-select') m.onContainerChange();
      else if (target.id === 'sync-collection-select') m.onCollectionChange();
      else if (target.id === 'sync-source-type') m.showSourceInputs();
    });
    document.addEventListener('submit', function (event) {
      var form = event.target;
      if (!form || form.id !== 'sync-definition-form') return;
      event.preventDefault();
      var m = current();
      if (m) m.saveSyncDefinition(event);
    });
  }

  class DataSyncManager {
    constructor(api) {
      this.api = api;
      this.syncs = [];
      this.userRoles = [];
      this.listenersSetup = false;
      this._lastLoaded = 0;
      this._cacheTTL = 300000;
      this._DISCOVER_CACHE_TTL = 300000;
      this._discoverCache = {};
      this._bridges = [];
      this._bridgesAsked = false;
      this._editingSyncId = null;
      this._editingSync = null;
      this._discoveredColumns = [];
      // Whether this manager opened the form or discovered its columns
      // itself; until then the read-only marks on the page are all it knows.
      this._columnsLearned = false;
      this._discoveredFields = [];
      this._columnMappings = [];
      this._currentPreviewSyncId = null;
      this._currentDiffId = null;
      // Loads, the openings of the form and the preview panel, and each kind
      // of request take turns: an answer that is no longer the newest of its
      // kind, or whose form or panel was closed, is dropped.
      var self = this;
      this._turns = AREA.owned(function () { return self._live(); });
    }

    reset() {
      this._turns.reset();
    }

    // The sync of the open preview, the diff it shows and the sync of the
    // open edit form are kept on the page as well, where a manager made by
    // the header's refresh finds them.
    _previewSyncId() {
      if (this._currentPreviewSyncId !== null) return this._currentPreviewSyncId;
      var id = $('sync-preview-container').dataset.syncId;
      return id === undefined ? null : id;
    }

    _diffId() {
      if (this._currentDiffId !== null) return this._currentDiffId;
      var id = $('sync-diff-summary') ? $('sync-diff-summary').dataset.diffId : undefined;
      return id === undefined ? null : id;
    }

    _editingId() {
      if (this._editingSyncId !== null) return this._editingSyncId;
      var form = $('sync-definition-form');
      var id = form ? form.dataset.editId : undefined;
      return id === undefined ? null : id;
    }

    // The sync of the open edit form, also when an earlier manager opened it.
    _editedSync() {
      if (this._editingSync) return this._editingSync;
      var id = this._editingId();
      return id === null ? null : this.findSync(id);
    }

    _live() {
      return window.dataSyncManager === this;
    }

    // A check for a request of `kind` begun now, in the open 'form' or 'panel'.
    // The user's own requests (`lasting`) end in that form or panel whichever
    // manager holds the area by then; the others draw only through this one.
    _turnIn(kind, scope, lasting) {
      var turn = this._turns.next(kind);
      var opened = this._turns.latest(scope);
      if (lasting) return function () { return turn.open() && opened.open(); };
      return function () { return turn.current() && opened.current(); };
    }

    _learnColumns(columns) {
      this._discoveredColumns = columns;
      this._columnsLearned = true;
    }

    // ---- loading and the list ------------------------------------------

    async init() {
      if (this._lastLoaded && Date.now() - this._lastLoaded < this._cacheTTL) return;
      setupListeners();
      this.listenersSetup = true;
      var load = this._turns.next('load');
      await this.loadUserRoles();
      if (!load.current()) return;
      var admin = this.isAdmin();
      // A non-administrator loses the create button and form even when the list fails.
      if (!admin) this._showAdminParts(false);
      else this._resumeForm();
      var loaded = await this.loadSyncs();
      if (!loaded || !load.current()) return;
      this.renderSyncList();
      if (admin) this._showAdminParts(true);
      this._lastLoaded = Date.now();
    }

    invalidate() {
      this._lastLoaded = 0;
    }

    async loadUserRoles() {
      this.userRoles = await VelkUtils.loadRoles(this.api);
    }

    isAdmin() {
      return this.userRoles.indexOf('Admin') !== -1;
    }

    _showAdminParts(admin) {
      setHidden($('create-sync-btn'), !admin);
      if (!admin && !$('sync-form-section').classList.contains('hidden')) this.backToList();
    }

    async loadSyncs() {
      var list = $('data-syncs-list');
      if (list) list.innerHTML = VelkUtils.skeleton(2);
      var load = this._turns.latest('load');
      try {
        var data = await this.api.request('/api/data-syncs');
        if (!load.current()) return false;
        this.syncs = VelkUtils.listFrom(data, 'syncs');
        return true;
      } catch (e) {
        if (load.current() && list) {
          list.innerHTML = '<p class="error-message">Failed to load syncs: ' + esc(errorText(e)) + '</p>';
        }
        return false;
      }
    }

    findSync(syncId) {
      for (var i = 0; i < this.syncs.length; i++) {
        if (String(this.syncs[i].sync_id) === String(syncId)) return this.syncs[i];
      }
      return null;
    }

    syncName(sync) {
      return present(sync.sync_name) ? String(sync.sync_name) : String(sync.sync_id);
    }

    targetLabel(sync) {
      return [sync.bridge_name, asList(sync.containers).join('.'), sync.collection]
        .filter(present).map(String).join(' / ');
    }

    // The local date and time; a text that is no date shows as it is.
    lastSynced(value) {
      if (!present(value)) return 'Never';
      var date = new Date(value);
      if (isNaN(date.getTime())) return String(value);
      return date.toLocaleString();
    }

    keyColumnNames(list) {
      return asList(list).map(nameOf).filter(present).map(String);
    }

    renderSyncList() {
      var list = $('data-syncs-list');
      if (!list) return;
      if (this.syncs.length === 0) {
        list.innerHTML = '<p class="text-muted">No syncs defined. Create one to get started.</p>';
        return;
      }
      var admin = this.isAdmin();
      var self = this;
      list.innerHTML = this.syncs.map(function (s) {
        var id = esc(s.sync_id);
        var meta = 'Last synced: ' + esc(self.lastSynced(s.last_synced_at));
        if (s.delete_missing) meta += '<span class="sync-deletes"> | Deletes enabled</span>';
        if (present(s.batch_size)) meta += ' | Batch: ' + esc(s.batch_size);
        var buttons = '<button type="button" class="btn-secondary btn-sm preview-sync-btn" data-sync-id="' + id + '">Preview</button>' +
          '<button type="button" class="btn-primary btn-sm execute-sync-btn" data-sync-id="' + id + '">Execute</button>';
        if (admin) {
          buttons += '<button type="button" class="btn-secondary btn-sm edit-sync-btn" data-sync-id="' + id + '">Edit</button>' +
            '<button type="button" class="btn-danger btn-sm delete-sync-btn" data-sync-id="' + id + '">Delete</button>';
        }
        return '<div class="list-item sync-item">' +
          '<div class="list-item-content">' +
          '<div class="list-item-title">' + esc(self.syncName(s)) + '</div>' +
          '<div class="list-item-meta">' + (present(s.description) ? esc(s.description) + ' \u2014 ' : '') +
          'Target: <code class="sync-target">' + esc(self.targetLabel(s)) + '</code></div>' +
          '<div class="list-item-meta">' + meta + '</div>' +
          '</div>' +
          '<div class="list-item-actions">' + buttons + '</div>' +
          '</div>';
      }).join('');
    }

    _reloadList() {
      this.invalidate();
      return this.init();
    }

    _showSection(which) {
      setHidden($('data-syncs-list-section'), which !== 'list');
      setHidden($('sync-form-section'), which !== 'form');
      setHidden($('sync-preview-section'), which !== 'preview');
      if (which !== 'preview') setHidden($('sync-results-section'), true);
    }

    backToList() {
      this._turns.end('form');
      this._turns.end('panel');
      this._editingSyncId = null;
      this._editingSync = null;
      this._currentPreviewSyncId = null;
      this._currentDiffId = null;
      delete $('sync-preview-container').dataset.syncId;
      this._showSection('list');
    }

    // ---- bridges and discovery ------------------------------------------

    async loadBridges() {
      this._bridgesAsked = true;
      try {
        var data = await this.api.request('/api/bridges/status');
        this._bridges = VelkUtils.listFrom(data, 'bridges');
      } catch (e) {
        console.warn('Could not load bridges:', errorText(e));
        this._bridges = [];
      }
      return this._bridges;
    }

    // The cascade's schema from a discovery answer.
    normalizeDiscovery(answer) {
      var empty = { containers: [], collections: [], fields: [] };
      if (!answer || typeof answer !== 'object') return empty;
      if (!Array.isArray(answer) && ('containers' in answer || 'collections' in answer || 'fields' in answer)) {
        return {
          containers: asList(answer.containers),
          collections: asList(answer.collections),
          fields: asList(answer.fields)
        };
      }
      var rows = Array.isArray(answer) ? answer
        : Array.isArray(answer.columns) ? answer.columns
          : Array.isArray(answer.tables) ? answer.tables : null;
      if (!rows) return empty;
      var out = { containers: [], collections: [], fields: [] };
      var seenContainers = {};
      var seenPairs = {};
      rows.forEach(function (row) {
        if (!row || typeof row !== 'object') return;
        var container = firstPresent(row, ['Database', 'database', 'CATALOG']);
        var table = firstPresent(row, ['Table', 'TABLE_NAME', 'table']);
        var column = firstPresent(row, ['Column', 'COLUMN_NAME', 'column']);
        var type = firstPresent(row, ['DataType', 'DATA_TYPE', 'dataType']);
        if (present(container) && !Object.prototype.hasOwnProperty.call(seenContainers, container)) {
          seenContainers[container] = true;
          out.containers.push(container);
        }
        // One entry per (container, table): a table name in two containers is listed under each.
        if (present(container) && present(table)) {
          var pair = JSON.stringify([String(container), String(table)]);
          if (!Object.prototype.hasOwnProperty.call(seenPairs, pair)) {
            seenPairs[pair] = true;
            out.collections.push({ name: table, container_id: container });
          }
        }
        if (present(column)) {
          var field = { name: column, collection: table, container: container, type: type };
          if ('writable' in row) field.writable = row.writable;
          out.fields.push(field);
        }
      });
      return out;
    }

    async discoverBridge(bridgeName) {
      var kept = this._discoverCache[bridgeName];
      if (kept && Date.now() - kept.ts < this._DISCOVER_CACHE_TTL) return kept.schema;
      var named = function (list) {
        var found = null;
        list.forEach(function (b) { if (b.name === bridgeName) found = b; });
        return found;
      };
      var bridge = named(this._bridges);
      // A form an earlier manager drew: its bridges were not loaded here yet.
      if (!bridge && !this._bridgesAsked) bridge = named(await this.loadBridges());
      var system = bridge && present(bridge.system) ? bridge.system : 'MSSQL';
      var answer = await this.api.executeQuery(system, 'discover', { bridge_name: bridgeName });
      var data = answer;
      if (answer && typeof answer === 'object' && answer.result !== undefined && answer.result !== null) {
        data = answer.result && typeof answer.result === 'object' && answer.result.data !== undefined && answer.result.data !== null
          ? answer.result.data : answer.result;
      }
      var schema = this.normalizeDiscovery(data);
      this._discoverCache[bridgeName] = { schema: schema, ts: Date.now() };
      return schema;
    }

    // ---- the form ---------------------------------------------------------

    showCreateForm() {
      if (!this.isAdmin()) return;
      this._editingSyncId = null;
      this._editingSync = null;
      this._learnColumns([]);
      this._discoveredFields = [];
      this._columnMappings = [];
      return this._openForm('Create Sync');
    }

    showEditForm(syncId) {
      var sync = this.findSync(syncId);
      if (!sync) return;
      this._editingSyncId = sync.sync_id;
      this._editingSync = sync;
      this._learnColumns(this.keyColumnNames(sync.key_columns).map(function (n) { return { name: n }; }));
      this._discoveredFields = [];
      this._columnMappings = VelkUtils.listFrom(sync.column_mappings);
      return this._openForm('Edit Sync');
    }

    async _openForm(title) {
      var form = this._turns.next('form');
      this._turns.end('panel');
      this._currentPreviewSyncId = null;
      this._currentDiffId = null;
      await this.loadBridges();
      if (!form.current()) return;
      $('sync-form-title').textContent = title;
      $('sync-form-container').innerHTML = this.formHtml();
      if (this._editingSyncId !== null) $('sync-definition-form').dataset.editId = String(this._editingSyncId);
      this._fillForm();
      var sync = this._editingSync;
      this._showSection('form');
      if (sync && present(sync.bridge_name)) await this.presetCascade(sync);
    }

    formHtml() {
      var sync = this._editingSync;
      var editing = !!sync;
      var group = function (label, input, help) {
        return '<div class="form-group"><label>' + label + '</label>' + input +
          (help ? '<p class="help-text">' + help + '</p>' : '') + '</div>';
      };
      var bridgeOptions = '<option value="">-- Select Bridge --</option>' + this._bridges.map(function (b) {
        return option(b.name, String(b.name) + ' (' + asText(b.system) + ')');
      }).join('');
      // An edit keeps its bridge even when the status does not list it.
      var listed = editing && this._bridges.some(function (b) { return b.name === sync.bridge_name; });
      if (editing && present(sync.bridge_name) && !listed) bridgeOptions += option(sync.bridge_name, sync.bridge_name);
      var batch = editing && present(sync.batch_size) ? sync.batch_size : 500;
      var html = '<form id="sync-definition-form">' +
        '<h4>Basic Information</h4>' +
        group('Sync ID', '<input type="text" name="sync_id" pattern="[a-z0-9_\\-]+" required' +
          (editing ? ' value="' + esc(sync.sync_id) + '" readonly class="readonly-input"' : '') + '>',
          'Unique slug (lowercase, hyphens, underscores)') +
        group('Sync Name', '<input type="text" name="sync_name" required value="' + (editing ? esc(sync.sync_name) : '') + '">') +
        group('Description', '<input type="text" name="description" value="' + (editing ? esc(sync.description) : '') + '">') +
        '<h4>Target</h4>' +
        group('Bridge', '<select id="sync-bridge-select" name="bridge_name" required>' + bridgeOptions + '</select>') +
        group('Container', '<select id="sync-container-select">' + this._containerStart() + '</select>' +
          '<textarea id="sync-custom-containers" class="hidden" rows="2" placeholder="[&quot;mydb.dbo&quot;]"></textarea>') +
        group('Collection (Table)', '<select id="sync-collection-select" required>' + this._collectionStart() + '</select>' +
          '<input type="text" id="sync-custom-collection" class="hidden" placeholder="TableName">') +
        '<div class="sync-inline"><button type="button" id="sync-discover-btn" class="btn-secondary btn-sm">Discover Columns</button>' +
        '<span id="sync-discover-status" class="text-muted"></span></div>' +
        '<h4>Key Columns</h4><p class="help-text">Select columns that uniquely identify each row (used for matching inserts vs updates).</p>' +
        '<div id="sync-key-columns"></div>' +
        '<h4>Column Mapping</h4><p class="help-text">Map source fields to target columns. Leave blank to skip a column.</p>' +
        '<div class="sync-inline"><button type="button" id="sync-automap-btn" class="btn-secondary btn-sm">Auto-Map</button>' +
        '<button type="button" id="sync-add-row-btn" class="btn-secondary btn-sm">+ Add Row</button>' +
        '<span id="sync-mapping-status" class="text-muted"></span></div>' +
        '<table class="sync-table sync-mapping-table"><thead><tr><th>Source Field</th><th>Target Column</th><th></th></tr></thead>' +
        '<tbody id="sync-mapping-body"></tbody></table>' +
        '<h4>Options</h4>' +
        '<label class="sync-check"><input type="checkbox" name="delete_missing"' + (editing && sync.delete_missing ? ' checked' : '') +
        '> Delete rows in target that are missing from source</label>' +
        group('Batch Size', '<input type="number" name="batch_size" min="1" max="10000" value="' + esc(batch) + '">',
          'Number of rows per batch (default: 500)') +
        '<button type="submit" id="sync-save-btn" class="btn-primary">' + (editing ? 'Save Changes' : 'Create Sync') + '</button>' +
        '</form>';
      return html;
    }

    // Values go in as properties, so nothing of them is parsed as markup.
    _fillForm() {
      var sync = this._editingSync;
      if (sync) {
        $('sync-bridge-select').value = present(sync.bridge_name) ? String(sync.bridge_name) : '';
        $('sync-custom-containers').value = JSON.stringify(asList(sync.containers));
        $('sync-custom-collection').value = present(sync.collection) ? String(sync.collection) : '';
      }
      this.renderKeyColumns();
      this.renderMappings(this._columnMappings);
    }

    _containerStart() {
      return '<option value="">-- Select a bridge first --</option>' + option(CUSTOM, 'Custom...');
    }

    _collectionStart() {
      return '<option value="">-- Select a container first --</option>' + option(CUSTOM, 'Custom...');
    }

    // A form an earlier manager drew keeps its columns' marks on its key
    // column boxes, until this manager learns the columns itself.
    _knownWritable(name) {
      var columns = this._discoveredColumns;
      if (!this._columnsLearned) {
        columns = Array.prototype.map.call(document.querySelectorAll('#sync-key-columns .sync-key-col'), function (b) {
          return { name: b.value, writable: !b.hasAttribute('data-readonly') };
        });
      }
      for (var i = 0; i < columns.length; i++) {
        if (String(columns[i].name) === String(name)) return columns[i].writable !== false;
      }
      return true;
    }

    renderKeyColumns() {
      var box = $('sync-key-columns');
      if (!box) return;
      var sync = this._editedSync();
      var names = this._discoveredColumns.map(nameOf).filter(present).map(String);
      if (names.length === 0 && sync) names = this.keyColumnNames(sync.key_columns);
      if (names.length === 0) {
        box.innerHTML = '<p class="text-muted">No columns discovered yet. Use &quot;Discover Columns&quot; above.</p>';
        return;
      }
      var ticked = sync ? this.keyColumnNames(sync.key_columns) : [];
      var self = this;
      box.innerHTML = names.map(function (n) {
        return '<label class="sync-check"><input type="checkbox" class="sync-key-col" value="' + esc(n) + '"' +
          (ticked.indexOf(n) !== -1 ? ' checked' : '') + (self._knownWritable(n) ? '' : ' data-readonly="1"') + '> ' + esc(n) + '</label>';
      }).join('');
    }

    _mappingRow(mapping, index) {
      var target = mapping && present(mapping.target) ? String(mapping.target) : '';
      var readOnly = target !== '' && !this._knownWritable(target);
      return '<tr class="sync-map-row" data-index="' + index + '">' +
        '<td><input type="text" class="sync-map-source" placeholder="source_field" value="' + esc(mapping && mapping.source) + '"></td>' +
        '<td' + (readOnly ? ' class="sync-readonly" title="This column is read-only and cannot be written to"' : '') + '>' +
        '<input type="text" class="sync-map-target" placeholder="target_column" value="' + esc(target) + '">' +
        (readOnly ? '<span class="sync-readonly-note"> (read-only)</span>' : '') + '</td>' +
        '<td><button type="button" class="btn-secondary btn-sm sync-map-remove">\u00D7</button></td></tr>';
    }

    renderMappings(mappings) {
      var body = $('sync-mapping-body');
      if (!body) return;
      this._columnMappings = asList(mappings);
      var rows = this._columnMappings;
      if (rows.length === 0) {
        body.innerHTML = '<tr class="sync-map-placeholder"><td colspan="3">No mappings defined. Use &quot;Auto-Map&quot; or &quot;+ Add Row&quot;.</td></tr>';
        return;
      }
      var self = this;
      body.innerHTML = rows.map(function (m, i) { return self._mappingRow(m, i); }).join('');
    }

    _renumberRows() {
      var rows = $('sync-mapping-body').querySelectorAll('tr.sync-map-row');
      for (var i = 0; i < rows.length; i++) rows[i].setAttribute('data-index', String(i));
    }

    addMappingRow() {
      var body = $('sync-mapping-body');
      if (!body) return;
      var placeholder = body.querySelector('.sync-map-placeholder');
      if (placeholder) placeholder.remove();
      body.insertAdjacentHTML('beforeend', this._mappingRow({ source: '', target: '' }, body.querySelectorAll('tr.sync-map-row').length));
    }

    removeMappingRow(row) {
      if (!row || !row.classList.contains('sync-map-row')) return;
      row.remove();
      this._renumberRows();
    }

    _mappingRowsOnPage() {
      var body = $('sync-mapping-body');
      if (!body) return [];
      return Array.prototype.map.call(body.querySelectorAll('tr.sync-map-row'), function (tr) {
        return { source: tr.querySelector('.sync-map-source').value, target: tr.querySelector('.sync-map-target').value };
      });
    }

    _select(id, html, value) {
      var el = $(id);
      if (!el) return;
      el.innerHTML = html;
      el.value = value === undefined ? '' : value;
      if (el.value === '' && el.options.length) el.selectedIndex = 0;
    }

    _containerOptions(schema) {
      return '<option value="">-- Select Container --</option>' + schema.containers.map(function (c) {
        var name = nameOf(c);
        var label = c && typeof c === 'object' && present(c.display_name) ? c.display_name : name;
        return option(name, asText(label));
      }).join('') + option(CUSTOM, 'Custom...');
    }

    _collectionsFor(schema, container) {
      return schema.collections.filter(function (c) {
        return c && typeof c === 'object' && (!present(c.container_id) || String(c.container_id) === String(container));
      });
    }

    _collectionOptions(collections) {
      return '<option value="">-- Select Collection --</option>' + collections.map(function (c) {
        return option(c.name, asText(present(c.display_name) ? c.display_name : c.name));
      }).join('') + option(CUSTOM, 'Custom...');
    }

    _toggleCustomInputs() {
      setHidden($('sync-custom-containers'), $('sync-container-select').value !== CUSTOM);
      setHidden($('sync-custom-collection'), $('sync-collection-select').value !== CUSTOM);
    }

    async onBridgeChange() {
      var bridge = $('sync-bridge-select').value;
      var fresh = this._turnIn('bridge', 'form');
      this._select('sync-collection-select', this._collectionStart());
      if (!bridge) {
        this._select('sync-container-select', this._containerStart());
        this._toggleCustomInputs();
        return;
      }
      this._select('sync-container-select', DISCOVERING);
      this._toggleCustomInputs();
      var schema;
      try {
        schema = await this.discoverBridge(bridge);
      } catch (e) {
        console.warn('Discovery failed:', errorText(e));
        if (fresh() && $('sync-bridge-select').value === bridge) {
          this._select('sync-container-select', '<option value="">Discovery failed</option>' + option(CUSTOM, 'Custom...'));
          this._toggleCustomInputs();
        }
        return;
      }
      if (!fresh() || $('sync-bridge-select').value !== bridge) return;
      this._select('sync-container-select', this._containerOptions(schema));
      this._toggleCustomInputs();
    }

    _keptSchema() {
      var kept = this._discoverCache[$('sync-bridge-select').value];
      return kept ? kept.schema : null;
    }

    // The chosen bridge's schema for a choice in select `id`: the kept one at
    // once, else (a form drawn before the header's refresh) discovered again;
    // `apply` runs while the bridge and that choice are still the same.
    async _withSchema(kind, id, apply, failed) {
      var schema = this._keptSchema();
      if (schema) return void apply(schema);
      var bridge = $('sync-bridge-select').value;
      var choice = $(id).value;
      if (!bridge) return;
      var fresh = this._turnIn(kind, 'form');
      var same = function () { return fresh() && $('sync-bridge-select').value === bridge && $(id).value === choice; };
      try {
        schema = await this.discoverBridge(bridge);
      } catch (e) {
        console.warn('Discovery failed:', errorText(e));
        if (same() && failed) failed();
        return;
      }
      if (same()) apply(schema);
    }

    // A form an earlier manager drew stays usable after the header's refresh:
    // a discovery it had under way (its answer goes to that manager) is run
    // again here; what the form shows and holds stays.
    _resumeForm() {
      var form = $('sync-definition-form');
      var containers = $('sync-container-select');
      if (!form || !containers || $('sync-form-section').classList.contains('hidden')) return;
      if (!containers.querySelector('option[data-pending]') || !$('sync-bridge-select').value) return;
      var done = form.dataset.editId === undefined ? this.onBridgeChange() : this.presetCascade(this._targetShown());
      Promise.resolve(done).catch(function (e) { console.error('Could not resume the sync form:', errorText(e)); });
    }

    // An edit form's target while its cascade is not drawn: the form keeps it
    // in the custom inputs.
    _targetShown() {
      var containers = [];
      try {
        containers = asList(JSON.parse($('sync-custom-containers').value));
      } catch (e) {
        containers = [];
      }
      return { bridge_name: $('sync-bridge-select').value, containers: containers, collection: $('sync-custom-collection').value };
    }

    onContainerChange() {
      var choice = $('sync-container-select').value;
      this._toggleCustomInputs();
      if (choice === CUSTOM || choice === '') return;
      var self = this;
      return this._withSchema('container', 'sync-container-select', function (schema) {
        self._select('sync-collection-select', self._collectionOptions(self._collectionsFor(schema, choice)));
        self._toggleCustomInputs();
      }, function () {
        // The tables of another container are no choice for this one.
        self._select('sync-collection-select', self._collectionStart());
        self._toggleCustomInputs();
      });
    }

    onCollectionChange() {
      var choice = $('sync-collection-select').value;
      this._toggleCustomInputs();
      if (choice === CUSTOM || choice === '') return;
      var self = this;
      return this._withSchema('collection', 'sync-collection-select', function (schema) { self._fillColumns(schema, choice); });
    }

    _fillColumns(schema, choice) {
      // The same table name may sit in several containers: the chosen container's.
      var collection = null;
      this._collectionsFor(schema, $('sync-container-select').value).forEach(function (c) {
        if (String(c.name) === choice && !collection) collection = c;
      });
      var ids = ['*', choice];
      if (collection && present(collection.id)) ids.push(String(collection.id));
      var columns = schema.fields.filter(function (f) {
        return f && present(f.name) && ids.indexOf(String(f.collection_id)) !== -1;
      }).map(function (f) { return { name: f.name, writable: f.writable }; });
      if (columns.length === 0) return;
      this._learnColumns(columns);
      this._discoveredFields = schema.fields;
      this.renderKeyColumns();
      this.renderMappings(columns.map(function (c) { return { source: '', target: c.name }; }));
      $('sync-discover-status').textContent = 'Found ' + columns.length + ' column(s) from schema.';
    }

    // The edited sync's target, chosen in the cascade without filling columns.
    async presetCascade(sync) {
      var bridge = String(sync.bridge_name);
      var fresh = this._turnIn('bridge', 'form');
      var containers = asList(sync.containers);
      var collection = present(sync.collection) ? String(sync.collection) : '';
      this._select('sync-container-select', DISCOVERING);
      var schema;
      try {
        schema = await this.discoverBridge(bridge);
      } catch (e) {
        console.warn('Discovery failed:', errorText(e));
        if (!fresh() || $('sync-bridge-select').value !== bridge) return;
        this._select('sync-container-select', '<option value="">Discovery failed</option>' + option(CUSTOM, 'Custom...'), CUSTOM);
        $('sync-custom-containers').value = JSON.stringify(containers);
        this._select('sync-collection-select', this._collectionStart(), CUSTOM);
        $('sync-custom-collection').value = collection;
        this._toggleCustomInputs();
        return;
      }
      if (!fresh() || $('sync-bridge-select').value !== bridge) return;
      this._select('sync-container-select', this._containerOptions(schema));
      var joined = containers.join('.');
      var found = containers.length > 0 && schema.containers.some(function (c) { return String(nameOf(c)) === joined; });
      if (found) {
        $('sync-container-select').value = joined;
        var listed = this._collectionsFor(schema, joined);
        var chosen = listed.some(function (c) { return String(c.name) === collection; });
        this._select('sync-collection-select', this._collectionOptions(listed), chosen ? collection : CUSTOM);
      } else {
        if (containers.length > 0) $('sync-container-select').value = CUSTOM;
        $('sync-custom-containers').value = JSON.stringify(containers);
        this._select('sync-collection-select', this._collectionStart(), CUSTOM);
      }
      $('sync-custom-collection').value = collection;
      this._toggleCustomInputs();
    }

    // The definition from the form's values, or the text that refuses it.
    readForm(v) {
      var containers = [];
      if (v.containerChoice === CUSTOM) {
        var text = String(v.customContainers == null ? '' : v.customContainers);
        if (text.trim() !== '') {
          var parsed;
          try {
            parsed = JSON.parse(text);
          } catch (e) {
            return { error: 'Invalid containers JSON: ' + e.message };
          }
          if (!Array.isArray(parsed)) return { error: 'Invalid containers JSON: expected a JSON array' };
          containers = parsed;
        }
      } else if (present(v.containerChoice)) {
        containers = [v.containerChoice];
      }
      var collection = v.collectionChoice === CUSTOM ? String(v.customCollection || '').trim()
        : (present(v.collectionChoice) ? String(v.collectionChoice) : '');
      var mappings = cleanMappings(v.mappingRows);
      var batch = parseInt(v.batch_size, 10);
      var description = String(v.description || '').trim();
      return {
        definition: {
          sync_id: String(v.sync_id || '').trim(),
          sync_name: String(v.sync_name || '').trim(),
          description: description === '' ? null : description,
          bridge_name: String(v.bridge_name || ''),
          containers: containers,
          collection: collection,
          key_columns: asList(v.keyColumns).map(String),
          column_mappings: mappings,
          delete_missing: !!v.delete_missing,
          batch_size: isNaN(batch) || batch === 0 ? 500 : batch
        }
      };
    }

    _formValues() {
      var form = $('sync-definition-form');
      var field = function (name) { var el = form.elements.namedItem(name); return el ? el.value : ''; };
      return {
        sync_id: field('sync_id'),
        sync_name: field('sync_name'),
        description: field('description'),
        bridge_name: $('sync-bridge-select').value,
        containerChoice: $('sync-container-select').value,
        customContainers: $('sync-custom-containers').value,
        collectionChoice: $('sync-collection-select').value,
        customCollection: $('sync-custom-collection').value,
        mappingRows: this._mappingRowsOnPage(),
        keyColumns: Array.prototype.filter.call(form.querySelectorAll('.sync-key-col'), function (b) { return b.checked; })
          .map(function (b) { return b.value; }),
        delete_missing: form.elements.namedItem('delete_missing').checked,
        batch_size: field('batch_size')
      };
    }

    async discoverColumns() {
      var status = $('sync-discover-status');
      var read = this.readForm(this._formValues());
      if (read.error) {
        status.textContent = read.error;
        return;
      }
      var d = read.definition;
      if (!d.bridge_name || !d.collection) {
        status.textContent = 'Bridge and collection are required.';
        return;
      }
      var fresh = this._turnIn('columns', 'form');
      status.textContent = 'Discovering...';
      var answer;
      try {
        answer = await this.api.request('/api/data-syncs/discover-target', {
          method: 'POST',
          body: JSON.stringify({ bridge_name: d.bridge_name, containers: d.containers, collection: d.collection })
        });
      } catch (e) {
        if (fresh()) status.textContent = 'Failed: ' + errorText(e);
        return;
      }
      if (!fresh()) return;
      var fields = asList(answer && answer.fields);
      var columns = asList(answer && answer.columns).map(nameOf).filter(present).map(function (name) {
        var field = null;
        fields.forEach(function (f) { if (f && String(f.name) === String(name) && !field) field = f; });
        return { name: name, writable: field ? field.writable !== false : true };
      });
      this._learnColumns(columns);
      this._discoveredFields = fields;
      status.textContent = 'Found ' + columns.length + ' column(s).';
      this.renderKeyColumns();
      if (cleanMappings(this._mappingRowsOnPage()).length === 0 && columns.length > 0) {
          this.renderMappings(columns.map(function (c) { return { source: '', target: c.name }; }));
      } else {
        // Keep the rows as typed; only their read-only marks follow the new columns.
        this.renderMappings(this._mappingRowsOnPage());
      }
    }

    async autoMapColumns() {
      var status = $('sync-mapping-status');
      var targets = this._mappingRowsOnPage().map(function (r) { return String(r.target || '').trim(); })
        .filter(function (t) { return t !== ''; });
      if (targets.length === 0) {
        status.textContent = 'Discover columns first.';
        return;
      }
      var fresh = this._turnIn('automap', 'form');
      status.textContent = 'Requesting suggestions...';
      var body = { target_columns: targets };
      var editing = this._editingId();
      if (editing !== null) body.sync_id = editing;
      var answer;
      try {
        answer = await this.api.request('/api/data-syncs/suggest-mapping', { method: 'POST', body: JSON.stringify(body) });
      } catch (e) {
        if (fresh()) status.textContent = 'Failed: ' + errorText(e);
        return;
      }
      if (!fresh()) return;
      var mappings = VelkUtils.listFrom(answer && answer.mappings);
      if (mappings.length === 0) {
        status.textContent = 'No suggestions returned.';
        return;
      }
      this.renderMappings(mappings);
      status.textContent = 'Mapped ' + mappings.length + ' column(s).';
    }

    async saveSyncDefinition(event) {
      if (event && typeof event.preventDefault === 'function') event.preventDefault();
      var button = $('sync-save-btn');
      if (!button || button.disabled) return;
      // The save ends in its sign-in, through whichever manager holds the
      // area by then, and closes only the form it was typed into.
      var done = VelkUtils.signIn();
      var own = this._turns.latest('form');
      var editingId = this._editingId();
      var label = button.textContent;
      var restore = function () {
        button.disabled = false;
        button.textContent = label;
      };
      button.disabled = true;
      button.textContent = 'Saving...';
      var read = this.readForm(this._formValues());
      if (read.error) {
        window.alert(read.error);
        restore();
        return;
      }
      var body = read.definition;
      if (editingId !== null) body.sync_id = editingId;
      else if (!SYNC_ID.test(body.sync_id)) {
        window.alert('Sync ID must contain only lowercase letters, numbers, hyphens, and underscores');
        restore();
        return;
      }
      if (!body.collection) {
        window.alert('Collection is required.');
        restore();
        return;
      }
      try {
        if (editingId !== null) {
          await this.api.request('/api/data-syncs/' + VelkUtils.pathSegment(editingId), { method: 'PUT', body: JSON.stringify(body) });
        } else {
          await this.api.request('/api/data-syncs', { method: 'POST', body: JSON.stringify(body) });
        }
      } catch (e) {
        if (done.current()) window.alert('Failed to save sync: ' + errorText(e));
        restore();
        return;
      }
      restore();
      if (!done.current()) return;
      var m = current();
      if (own.open()) (m || this).backToList();
      if (m) await m._reloadList();
    }

    async deleteSyncDefinition(syncId) {
      var sync = this.findSync(syncId);
      if (!sync) return;
      var message = 'Delete sync "' + this.syncName(sync) + '"? This cannot be undone.';
      var yes = VelkUtils.confirmDialogAvailable()
        ? await VelkUtils.confirmDialog({ title: 'Delete Sync', message: message })
        : window.confirm(message);
      if (!yes) return;
      var done = VelkUtils.signIn();
      try {
        await this.api.request('/api/data-syncs/' + VelkUtils.pathSegment(sync.sync_id), { method: 'DELETE' });
      } catch (e) {
        if (done.current()) window.alert('Failed to delete sync: ' + errorText(e));
        return;
      }
      var m = done.holder(current);
      if (m) await m._reloadList();
    }

    // ---- preview, diff and execution ------------------------------------

    showPreviewPanel(syncId) {
      var sync = this.findSync(syncId);
      if (!sync) return;
      this._turns.next('panel');
      this._turns.end('form');
      this._editingSyncId = null;
      this._editingSync = null;
      this._currentPreviewSyncId = sync.sync_id;
      this._currentDiffId = null;
      $('sync-preview-title').textContent = 'Preview: ' + this.syncName(sync);
      $('sync-preview-container').innerHTML =
        '<h4>Source Data</h4>' +
        '<div class="form-group"><label>Source Type</label><select id="sync-source-type">' +
        '<option value="paste">Paste Data (JSON Array)</option><option value="report">From Report</option>' +
        '<option value="file_ref">From File Reference</option></select></div>' +
        '<div id="sync-source-paste" class="form-group"><label>JSON Array</label>' +
        '<textarea id="sync-paste-data" rows="8" placeholder="[{&quot;id&quot;: 1, &quot;name&quot;: &quot;Example&quot;}]"></textarea></div>' +
        '<div id="sync-source-report" class="hidden">' +
        '<div class="form-group"><label>Report ID</label><input type="text" id="sync-report-id" placeholder="my_report"></div>' +
        '<div class="form-group"><label>Parameters (JSON)</label><textarea id="sync-report-params" rows="3"></textarea>' +
        '<p class="help-text">Optional parameters as a JSON object</p></div></div>' +
        '<div id="sync-source-file" class="form-group hidden"><label>File Reference Name</label>' +
        '<input type="text" id="sync-file-ref" placeholder="my_file_ref"></div>' +
        '<div class="sync-inline"><button type="button" id="sync-preview-btn" class="btn-primary btn-sm">Preview</button>' +
        '<span id="sync-preview-status" class="text-muted"></span></div>' +
        '<div id="sync-diff-summary" class="hidden"></div>' +
        '<div id="sync-diff-rows"></div>' +
        '<div id="sync-execute-area" class="hidden sync-inline">' +
        '<button type="button" id="sync-execute-btn" class="btn-danger btn-sm">Execute Sync</button>' +
        '<span id="sync-execute-status" class="text-muted"></span></div>';
      $('sync-results-container').innerHTML = '';
      $('sync-preview-container').dataset.syncId = String(sync.sync_id);
      this._showSection('preview');
    }

    showSourceInputs() {
      var type = $('sync-source-type').value;
      setHidden($('sync-source-paste'), type !== 'paste');
      setHidden($('sync-source-report'), type !== 'report');
      setHidden($('sync-source-file'), type !== 'file_ref');
    }

    // The preview's source body; with `strict` the refusals of a preview.
    sourceBody(v, strict) {
      var type = v.source_type || 'paste';
      var body = { source_type: type };
      var parse = function (text) {
        try { return { value: JSON.parse(text) }; } catch (e) { return { error: e.message }; }
      };
      if (type === 'paste') {
        var data = String(v.data || '').trim();
        if (strict && data === '') return { error: 'Paste some JSON data first.' };
        var parsed = parse(data);
        if (parsed.error) {
          if (strict) return { error: 'Invalid JSON: ' + parsed.error };
        } else {
          body.data = parsed.value;
        }
      } else if (type === 'report') {
        body.report_id = String(v.report_id || '').trim();
        if (strict && body.report_id === '') return { error: 'Report ID is required.' };
        var params = String(v.parameters || '').trim();
        if (params !== '') {
          var p = parse(params);
          if (p.error) {
            if (strict) return { error: 'Invalid parameters JSON: ' + p.error };
          } else {
            body.parameters = p.value;
          }
        }
      } else if (type === 'file_ref') {
        body.file_ref_name = String(v.file_ref_name || '').trim();
        if (strict && body.file_ref_name === '') return { error: 'File reference name is required.' };
      }
      return { body: body };
    }

    _sourceValues() {
      var value = function (id) { var el = $(id); return el ? el.value : ''; };
      return {
        source_type: value('sync-source-type'),
        data: value('sync-paste-data'),
        report_id: value('sync-report-id'),
        parameters: value('sync-report-params'),
        file_ref_name: value('sync-file-ref')
      };
    }

    _syncPath(syncId) {
      return '/api/data-syncs/' + VelkUtils.pathSegment(syncId);
    }

    async runPreview() {
      var status = $('sync-preview-status');
      var button = $('sync-preview-btn');
      var syncId = this._previewSyncId();
      if (syncId === null || button.disabled) return;
      var built = this.sourceBody(this._sourceValues(), true);
      if (built.error) {
        status.textContent = built.error;
        return;
      }
      var fresh = this._turnIn('preview', 'panel', true);
      status.textContent = 'Computing diff...';
      button.disabled = true;
      var diff;
      try {
        diff = await this.api.request(this._syncPath(syncId) + '/preview', { method: 'POST', body: JSON.stringify(built.body) });
      } catch (e) {
        if (fresh()) status.textContent = 'Preview failed: ' + errorText(e);
        return;
      } finally {
        button.disabled = false;
      }
      if (!fresh()) return;
      diff = diff && typeof diff === 'object' ? diff : {};
      this._currentDiffId = present(diff.diff_id) ? diff.diff_id : null;
      this._turns.end('detail');
      this.renderDiffSummary(diff);
      var summary = $('sync-diff-summary');
      if (this._currentDiffId !== null) summary.dataset.diffId = String(this._currentDiffId);
      else delete summary.dataset.diffId;
      status.textContent = '';
      setHidden($('sync-execute-area'), false);
      $('sync-execute-status').textContent = '';
    }

    renderDiffSummary(diff) {
      var count = function (key) { return present(diff[key]) ? diff[key] : 0; };
      var tile = function (category, sign, key, label) {
        var inner = '<div class="sync-tile-value">' + sign + esc(count(key)) + '</div><div class="sync-tile-label">' + label + '</div>';
        return category
          ? '<button type="button" class="sync-tile sync-diff-tile sync-tile-' + key + '" data-category="' + category + '">' + inner + '</button>'
          : '<div class="sync-tile sync-tile-' + key + '">' + inner + '</div>';
      };
      var summary = $('sync-diff-summary');
      summary.innerHTML = '<h4>Diff Summary</h4><div class="sync-tiles">' +
        tile('inserts', '+', 'inserts', 'Inserts') + tile('updates', '~', 'updates', 'Updates') +
        tile('deletes', '-', 'deletes', 'Deletes') + tile(null, '=', 'unchanged', 'Unchanged') +
        '</div><p class="help-text">Click a category above to view the affected rows.</p>';
      setHidden(summary, false);
      $('sync-diff-rows').innerHTML = '';
    }

    async loadDiffDetail(category) {
      var syncId = this._previewSyncId();
      var diffId = this._diffId();
      if (syncId === null || diffId === null) return;
      var area = $('sync-diff-rows');
      var heading = category.charAt(0).toUpperCase() + category.slice(1);
      var fresh = this._turnIn('detail', 'panel');
      var self = this;
      var stillThisDiff = function () { return fresh() && self._diffId() === diffId; };
      area.innerHTML = '<h4 class="sync-rows-heading">' + esc(heading) + '</h4>' + VelkUtils.skeleton(1);
      var answer;
      try {
        answer = await this.api.request(this._syncPath(syncId) + '/diff/' + VelkUtils.pathSegment(diffId) +
          '?category=' + encodeURIComponent(category));
      } catch (e) {
        if (stillThisDiff()) {
          area.innerHTML = '<h4 class="sync-rows-heading">' + esc(heading) + '</h4>' +
            '<p class="error-message">Failed to load diff detail: ' + esc(errorText(e)) + '</p>';
        }
        return;
      }
      if (!stillThisDiff()) return;
      var rows = asList(answer && answer.rows);
      if (rows.length === 0) {
        area.innerHTML = '<h4 class="sync-rows-heading">' + esc(heading) + '</h4><p class="text-muted">No rows in this category.</p>';
        return;
      }
      area.innerHTML = '<h4 class="sync-rows-heading">' + esc(heading) + ' (' + rows.length + (rows.length === 1 ? ' row' : ' rows') + ')</h4>' +
        VelkUtils.recordsTable(rows, 'sync-rows-box', 'sync-table');
    }

    async executeSync(syncId) {
      if (syncId === null || syncId === undefined) return;
      var button = $('sync-execute-btn');
      var status = $('sync-execute-status');
      if (button && button.disabled) return;
      var diffId = this._diffId();
      var body = diffId !== null ? { diff_id: diffId } : this.sourceBody(this._sourceValues(), false).body;
      var done = VelkUtils.signIn();
      var fresh = this._turnIn('execute', 'panel', true);
      if (status) status.textContent = 'Executing...';
      if (button) button.disabled = true;
      var result;
      try {
        result = await this.api.request(this._syncPath(syncId) + '/execute', { method: 'POST', body: JSON.stringify(body) });
      } catch (e) {
        result = { error: errorText(e) };
      } finally {
        if (button) button.disabled = false;
      }
      // The list is reloaded whatever became of the panel, so "Last synced" is current.
      if (fresh()) {
        // A diff is executed once.
        this._currentDiffId = null;
        delete $('sync-diff-summary').dataset.diffId;
        setHidden($('sync-execute-area'), true);
        if (status) status.textContent = '';
        this.renderResults(result);
      }
      var m = done.holder(current);
      if (m) await m._reloadList();
    }

    durationText(result) {
      var ms = result.duration_ms;
      if (present(ms) && isFinite(Number(ms))) return (Number(ms) / 1000).toFixed(2) + 's';
      if (present(result.duration)) return asText(result.duration) + 's';
      return 'N/A';
    }

    errorLines(details) {
      return asList(details).map(function (d) {
        if (!d || typeof d !== 'object') return asText(d);
        var prefix = present(d.row) ? 'Row ' + asText(d.row) + ': ' : '';
        if (present(d.message)) return prefix + asText(d.message);
        if (present(d.error)) return prefix + asText(d.error);
        return prefix + JSON.stringify(d);
      });
    }

    resultsHtml(result) {
      result = result && typeof result === 'object' ? result : { error: asText(result) };
      if (present(result.error)) return '<p class="error-message">' + esc(asText(result.error)) + '</p>';
      var count = function (key) { return present(result[key]) ? result[key] : 0; };
      var tile = function (sign, key, label) {
        return '<div class="sync-tile sync-tile-' + key + '"><div class="sync-tile-value">' + sign + esc(count(key)) +
          '</div><div class="sync-tile-label">' + label + '</div></div>';
      };
      var html = '<div class="sync-tiles">' + tile('+', 'inserts', 'Inserted') + tile('~', 'updates', 'Updated') +
        tile('-', 'deletes', 'Deleted') + (Number(result.errors) > 0 ? tile('', 'errors', 'Errors') : '') + '</div>' +
        '<p class="sync-duration">Duration: ' + esc(this.durationText(result)) + '</p>';
      var lines = this.errorLines(result.error_details);
      if (lines.length) {
        html += '<h4>Error Details</h4><div class="sync-error-lines">' +
          lines.map(function (l) { return '<div class="sync-error-line">' + esc(l) + '</div>'; }).join('') + '</div>';
      }
      return html;
    }

    renderResults(result) {
      $('sync-results-container').innerHTML = this.resultsHtml(result);
      setHidden($('sync-results-section'), false);
    }
  }

  window.DataSyncManager = DataSyncManager;
})();
