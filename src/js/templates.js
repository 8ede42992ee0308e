// The Templates page: the server's query templates grouped by system, a JSON
// editor for one template and a refresh of the whole set on the server.
(function () {
  'use strict';

  function $(id) {
    return document.getElementById(id);
  }

  var errorText = VelkUtils.errorText;

  // Other areas read the same list from the templates of a change; they must
  // reload, or the page's advice to refresh templates does nothing for a while.
  function invalidateTemplateReaders() {
    ['bridgeManager', 'collectionsManager'].forEach(function (prop) {
      var manager = window[prop];
      if (manager && typeof manager.invalidate === 'function') manager.invalidate();
    });
  }

  var TemplatesManager = {
    _groupHandlerBound: false,
    _editHandlerBound: false,
    // Each load and each Edit opening takes a turn: an answer of an older
    // load neither draws nor fills the cache, and only the newest opening
    // draws its dialog.
    _turns: VelkUtils.turns(),
    _reloadDelayMs: 1000,

    // The session ended: nothing under way draws, no dialog stays.
    reset: function () {
      this._turns.reset();
      this._closeEditModal();
    },

    groupName: function (template) {
      var parts = String((template && template.template_id) || '').split('.');
      return parts.length >= 2 && parts[1] !== '' ? parts[1].toUpperCase() : 'Other';
    },

    // [{ name, templates }] sorted by name, "Other" last; list order inside.
    groupTemplates: function (templates) {
      var self = this;
      var groups = {};
      var names = [];
      (templates || []).forEach(function (template) {
        var name = self.groupName(template);
        if (!Object.prototype.hasOwnProperty.call(groups, name)) {
          groups[name] = [];
          names.push(name);
        }
        groups[name].push(template);
      });
      names.sort(function (a, b) {
        if (a === b) return 0;
        if (a === 'Other') return 1;
        if (b === 'Other') return -1;
        return a.localeCompare(b);
      });
      return names.map(function (name) { return { name: name, templates: groups[name] }; });
    },

    countText: function (n) {
      return n + (n === 1 ? ' template' : ' templates');
    },

    _bindDocumentHandlers: function () {
      if (!this._groupHandlerBound) {
        this._groupHandlerBound = true;
        document.addEventListener('click', function (event) {
          var header = event.target.closest('.template-group-header');
          if (!header || !$('templates-list') || !$('templates-list').contains(header)) return;
          // The header's own item block is the element right after it.
          var items = header.nextElementSibling;
          if (!items || !items.classList.contains('template-group-items')) return;
          var open = items.classList.toggle('hidden') === false;
          header.classList.toggle('open', open);
        });
      }
      if (!this._editHandlerBound) {
        this._editHandlerBound = true;
        document.addEventListener('click', function (event) {
          var button = event.target.closest('.template-edit-btn');
          if (!button || !$('templates-list') || !$('templates-list').contains(button)) return;
          window.TemplatesManager.showEditModal(window.App, button.dataset.templateId);
        });
      }
    },

    loadTemplates: async function (app) {
      if (!app || !app.api) return;
      this._bindDocumentHandlers();
      var list = $('templates-list');
      var turn = this._turns.next('load');
      list.innerHTML = VelkUtils.skeleton(4);
      var templates = app._cacheGet('templates');
      if (!templates) {
        var answer;
        try {
          answer = await app.api.getTemplates();
        } catch (e) {
          if (!turn.current()) return;
          console.error('Failed to load templates:', errorText(e));
          list.innerHTML = '<p class="error-message">Failed to load templates: ' + VelkUtils.escapeHtml(errorText(e)) + '</p>';
          return;
        }
        if (!turn.current()) return;
        templates = VelkUtils.listFrom(answer, 'templates');
        app._cacheSet('templates', templates);
      }
      this.render(templates);
    },

    render: function (templates) {
      var list = $('templates-list');
      var esc = VelkUtils.escapeHtml;
      if (!templates || templates.length === 0) {
        list.innerHTML = '<p class="text-muted">No templates available</p>';
        return;
      }
      var self = this;
      list.innerHTML = this.groupTemplates(templates).map(function (group) {
        return '<div class="template-group">' +
          '<div class="template-group-header" role="button" tabindex="0">' +
          '<span class="template-group-arrow">\u25B6</span> <strong>' + esc(group.name) + '</strong> ' +
          '<span class="template-group-count text-muted">' + esc(self.countText(group.templates.length)) + '</span>' +
          '</div>' +
          '<div class="template-group-items hidden">' +
          group.templates.map(function (t) {
            return '<div class="list-item template-item">' +
              '<div class="list-item-content">' +
              '<div class="list-item-title">' + esc(t.template_id) + '</div>' +
              '<div class="list-item-meta">Version: ' + esc(t.version) + ' | ' + esc(t.category || 'No category') + '</div>' +
              '</div>' +
              '<div class="list-item-actions"><button type="button" class="btn-secondary btn-sm template-edit-btn" data-template-id="' +
              esc(t.template_id) + '">Edit</button></div>' +
              '</div>';
          }).join('') +
          '</div></div>';
      }).join('');
    },

    _closeEditModal: function () {
      var old = $('edit-template-modal');
      if (old) old.remove();
    },

    showEditModal: async function (app, templateId) {
      if (!app || !app.api) return;
      var turn = this._turns.next('edit');
      var answer;
      try {
        answer = await app.api.request('/api/templates/' + VelkUtils.pathSegment(templateId));
      } catch (e) {
        if (turn.current()) window.alert('Failed to load template: ' + errorText(e));
        return;
      }
      if (!turn.current()) return;
      var self = this;
      var esc = VelkUtils.escapeHtml;
      var json = answer ? answer.template_json : undefined;
      this._closeEditModal();
      var modal = document.createElement('div');
      modal.id = 'edit-template-modal';
      modal.className = 'modal';
      modal.innerHTML = '<div class="modal-content modal-wide">' +
        '<div class="modal-header"><h3 class="edit-template-title">Edit: ' + esc(templateId) + '</h3>' +
        '<button type="button" class="modal-close edit-template-close">&times;</button></div>' +
        '<p class="help-text">Edit the full template JSON definition below.</p>' +
        '<textarea class="template-json-editor" spellcheck="false"></textarea>' +
        '<div class="modal-actions">' +
        '<button type="button" class="btn-secondary edit-template-cancel">Cancel</button>' +
        '<button type="button" class="btn-primary edit-template-save">Save Changes</button>' +
        '</div></div>';
      var text = JSON.stringify(json === undefined ? null : json, null, 2);
      modal.querySelector('.template-json-editor').value = text;
      var close = function () { modal.remove(); };
      modal.querySelector('.edit-template-close').addEventListener('click', close);
      modal.querySelector('.edit-template-cancel').addEventListener('click', close);
      modal.addEventListener('click', function (event) { if (event.target === modal) close(); });
      modal.querySelector('.edit-template-save').addEventListener('click', function () {
        self._saveEdit(app, templateId, modal);
      });
      document.body.appendChild(modal);
    },

    // The save ends in its sign-in: after sign-out its answer changes
    // nothing and alerts nothing; the header's refresh leaves it as it is.
    _saveEdit: async function (app, templateId, modal) {
      var button = modal.querySelector('.edit-template-save');
      if (button.disabled) return;
      button.disabled = true;
      button.textContent = 'Saving...';
      var done = VelkUtils.signIn();
      try {
        var parsed = JSON.parse(modal.querySelector('.template-json-editor').value);
        await app.api.request('/api/templates/' + VelkUtils.pathSegment(templateId), {
          method: 'PUT',
          body: JSON.stringify({ template_json: parsed })
        });
        if (!done.current()) return;
        modal.remove();
        this._changed(app);
        this.loadTemplates(app);
      } catch (e) {
        if (done.current()) window.alert('Invalid JSON or update failed: ' + errorText(e));
      } finally {
        button.disabled = false;
        button.textContent = 'Save Changes';
      }
    },

    // After a change on the server: drop only this list's cache entry, and
    // let a load still under way neither draw nor fill the cache.
    _changed: function (app) {
      this._turns.end('load');
      if (app._cache) delete app._cache.templates;
      invalidateTemplateReaders();
    },

    refreshTemplates: async function (app) {
      if (!app || !app.api) return;
      var button = $('refresh-templates-btn');
      var list = $('templates-list');
      if (button) {
        button.disabled = true;
        button.textContent = 'Refreshing...';
      }
      list.innerHTML = VelkUtils.skeleton(3);
      var turn = this._turns.next('refresh');
      try {
        var answer = await app.api.request('/api/templates/refresh', { method: 'POST' });
        this._changed(app);
        if (!turn.current()) return;
        var message = answer && typeof answer.message === 'string' && answer.message ? answer.message
          : (typeof answer === 'string' && answer ? answer : 'Templates refreshed');
        list.innerHTML = '<p class="success-message">' + VelkUtils.escapeHtml(message) + '</p>';
        var self = this;
        setTimeout(function () { self.loadTemplates(app); }, this._reloadDelayMs);
      } catch (e) {
        if (turn.current()) list.innerHTML = '<p class="error-message">Failed to refresh: ' + VelkUtils.escapeHtml(errorText(e)) + '</p>';
      } finally {
        if (button) {
          button.disabled = false;
          button.textContent = 'Refresh';
        }
      }
    }
  };

  window.TemplatesManager = TemplatesManager;
})();
