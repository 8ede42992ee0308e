// The File References page: named text files on the server that prompts and
// pipelines refer to as {{file.<name>}}; created typed or imported, edited
// and deleted.
(function () {
  'use strict';

  var NAME_PATTERN = '[a-z][a-z0-9_]{1,63}';
  var NAME_RULE = new RegExp('^' + NAME_PATTERN + '$');
  var MAX_CONTENT = 1048576;
  var IMPORT_ACCEPT = '.txt,.md,.csv,.text,.markdown';
  var TYPES = { txt: 'txt', text: 'txt', md: 'md', markdown: 'md', csv: 'csv' };
  // Badge colours by type, never from server text.
  var TYPE_BADGES = {
    txt: ['rgba(33,150,243,0.15)', '#64b5f6'],
    md: ['rgba(156,39,176,0.15)', '#ce93d8'],
    csv: ['rgba(76,175,80,0.15)', '#81c784']
  };
  var OK_COLOR = '#81c784';
  var ERROR_COLOR = '#ef5350';

  var esc = VelkUtils.escapeHtml;

  function $(id) { return document.getElementById(id); }

  var errorText = VelkUtils.errorText;

  function current() { return window.fileReferencesManager; }

  function setStatus(el, text, color) {
    if (!el) return;
    el.textContent = text;
    el.style.color = color || '';
  }

  var listenersInstalled = false;

  function installListeners() {
    if (listenersInstalled) return;
    listenersInstalled = true;
    var act = function (fn) { return function (event) { var m = current(); if (m) fn(m, event); }; };

    $('create-file-ref-btn').addEventListener('click', act(function (m) { m.hideEditor(); m.showCreateForm(); }));
    $('refresh-file-refs-btn').addEventListener('click', act(function (m) { m.invalidate(); m.init(); }));
    $('cancel-file-ref-btn').addEventListener('click', act(function (m) { m.hideCreateForm(); }));
    $('save-file-ref-btn').addEventListener('click', act(function (m) { m.saveContent(); }));
    $('close-file-ref-editor-btn').addEventListener('click', act(function (m) { m.hideEditor(); }));

    $('file-refs-list').addEventListener('click', act(function (m, event) {
      var button = event.target.closest('button');
      if (!button || !$('file-refs-list').contains(button)) return;
      if (button.classList.contains('file-ref-edit-btn')) {
        m.hideCreateForm();
        m.showEditor(button.dataset.fileRefId);
      } else if (button.classList.contains('file-ref-delete-btn')) {
        m.deleteFileRef(button.dataset.fileRefId, button.dataset.fileRefName);
      }
    }));

    var form = $('file-ref-form-container');
    form.addEventListener('click', act(function (m, event) {
      var button = event.target.closest('button');
      if (!button) return;
      if (button.id === 'cancel-create-file-ref') m.hideCreateForm();
      else if (button.id === 'file-ref-import-btn') $('file-ref-import-input').click();
    }));
    form.addEventListener('change', act(function (m, event) {
      var input = event.target;
      if (input.id !== 'file-ref-import-input' || !input.files || !input.files[0]) return;
      var file = input.files[0];
      // Emptied so that choosing the same file again still reads it.
      Promise.resolve(m._importFileIntoForm(file)).then(function () { input.value = ''; });
    }));
    form.addEventListener('submit', act(function (m, event) {
      if (event.target.id !== 'file-ref-create-form') return;
      event.preventDefault();
      m.submitCreateForm();
    }));

    var editor = $('file-ref-editor-container');
    editor.addEventListener('click', act(function (m, event) {
      var button = event.target.closest('button');
      if (button && button.id === 'file-ref-editor-import-btn') $('file-ref-editor-import-input').click();
    }));
    editor.addEventListener('change', act(function (m, event) {
      var input = event.target;
      if (input.id !== 'file-ref-editor-import-input' || !input.files || !input.files[0]) return;
      var file = input.files[0];
      Promise.resolve(m._importFileIntoEditor(file)).then(function () { input.value = ''; });
    }));
    editor.addEventListener('input', act(function (m, event) {
      if (event.target.id === 'file-ref-content-editor') m._updateCount();
    }));
    editor.addEventListener('keydown', act(function (m, event) {
      if (event.target.id !== 'file-ref-content-editor' || event.key !== 'Tab') return;
      event.preventDefault();
      var area = event.target;
      var start = area.selectionStart;
      area.value = area.value.slice(0, start) + '    ' + area.value.slice(area.selectionEnd);
      area.selectionStart = area.selectionEnd = start + 4;
      m._updateCount();
    }));
  }

  class FileReferencesManager {
    constructor(api) {
      this.api = api;
      this.fileRefs = [];
      this._lastLoaded = 0;
      this._cacheTTL = 300000;
      this._editingFileRefId = null;
      this._loadFailed = false;
      // Each editor opening takes a turn: only the newest draws.
      var self = this;
      this._turns = VelkUtils.turns(function () { return self._isCurrent(); });
      this._creating = false;
      this._saving = false;
    }

    _isCurrent() { return current() === this; }

    async init() {
      if (this._lastLoaded && Date.now() - this._lastLoaded < this._cacheTTL) return;
      this.setupEventListeners();
      var loaded = await this.loadFileRefs();
      if (!this._isCurrent() || !loaded) return;
      this.renderList();
      this._lastLoaded = Date.now();
    }

    invalidate() { this._lastLoaded = 0; }

    reset() {
      this._turns.reset();
      this._editingFileRefId = null;
    }

    setupEventListeners() { installListeners(); }

    async loadFileRefs() {
      var area = $('file-refs-list');
      if (this._isCurrent()) area.innerHTML = '<p class="text-muted">Loading file references...</p>';
      try {
        var answer = await this.api.request('/api/file-references');
        if (!this._isCurrent()) return false;
        this.fileRefs = VelkUtils.listFrom(answer);
        this._loadFailed = false;
        return true;
      } catch (e) {
        if (!this._isCurrent()) return false;
        this.fileRefs = [];
        this._loadFailed = true;
        area.innerHTML = '<p class="error-message">Failed to load file references: ' + esc(errorText(e)) + '</p>';
        return false;
      }
    }

    async _reload() {
      if (await this.loadFileRefs()) {
        this.renderList();
        this._lastLoaded = Date.now();
      }
    }

    sizeText(bytes) {
      var n = Number(bytes) || 0;
      return n < 1024 ? n + ' B' : (n / 1024).toFixed(1) + ' KB';
    }

    typeBadge(type) {
      var colors = Object.prototype.hasOwnProperty.call(TYPE_BADGES, type) ? TYPE_BADGES[type] : TYPE_BADGES.txt;
      return '<span class="tool-badge" style="background:' + colors[0] + ';color:' + colors[1] + '">' +
        esc(String(type == null ? '' : type).toUpperCase()) + '</span>';
    }

    renderList() {
      if (this._loadFailed) return;
      var area = $('file-refs-list');
      if (!this.fileRefs.length) {
        area.innerHTML = '<p class="text-muted">No file references yet. Click "Create File" to store a reusable text file.</p>';
        return;
      }
      var self = this;
      area.innerHTML = this.fileRefs.map(function (ref) {
        ref = ref || {};
        var id = esc(ref.id);
        var name = esc(ref.name);
        return '<div class="list-item file-ref-item"><div class="list-item-content">' +
          '<div class="list-item-title">' + esc(ref.display_name) + '</div>' +
          '<div class="list-item-meta"><code>' + name + '</code>' + (ref.description ? ' \u2014 ' + esc(ref.description) : '') + '</div>' +
          '<div class="list-item-meta">' + self.typeBadge(ref.file_type) + ' ' + esc(self.sizeText(ref.content_size)) +
          ' \u00B7 <code>' + esc('{{file.' + ref.name + '}}') + '</code></div></div>' +
          '<div class="list-item-actions">' +
          '<button type="button" class="btn-secondary btn-sm file-ref-edit-btn" data-file-ref-id="' + id + '">Edit</button>' +
          '<button type="button" class="btn-danger btn-sm file-ref-delete-btn" data-file-ref-id="' + id + '" data-file-ref-name="' + name + '">Delete</button>' +
          '</div></div>';
      }).join('');
    }

    esc(value) { return esc(value); }

    // ---- importing: pure parts

    fileTypeFor(fileName) {
      var name = String(fileName);
      var dot = name.lastIndexOf('.');
      var ext = dot >= 0 ? name.slice(dot + 1).toLowerCase() : '';
      return Object.prototype.hasOwnProperty.call(TYPES, ext) ? TYPES[ext] : 'txt';
    }

    baseName(fileName) {
      var name = String(fileName);
      var dot = name.lastIndexOf('.');
      return dot > 0 ? name.slice(0, dot) : name;
    }

    slugFor(text) {
      return String(text).toLowerCase().replace(/[^a-z0-9]+/g, '_').replace(/^_/, '').replace(/_$/, '');
    }

    _readFileAsText(file) {
      return new Promise(function (resolve, reject) {
        var reader = new FileReader();
        reader.onload = function () { resolve(String(reader.result)); };
        reader.onerror = function () { reject(new Error('Failed to read file')); };
        reader.readAsText(file, 'utf-8');
      });
    }

    // Reads an imported file; answers its text, or null after showing why not.
    async _importText(file, status) {
      var text;
      try {
        text = await this._readFileAsText(file);
      } catch (e) {
        setStatus(status, 'Import failed: ' + errorText(e), ERROR_COLOR);
        return null;
      }
      if (text.length > MAX_CONTENT) {
        setStatus(status, 'File exceeds 1 MB limit', ERROR_COLOR);
        return null;
      }
      return text;
    }

    // ---- creating

    showCreateForm() {
      this._creating = false;
      $('create-file-ref-section').classList.remove('hidden');
      $('file-ref-form-title').textContent = 'Create File Reference';
      $('file-ref-form-container').innerHTML =
        '<form id="file-ref-create-form">' +
        '<div class="form-group"><label for="file-ref-name">Name (slug)</label>' +
        '<input type="text" id="file-ref-name" required pattern="' + NAME_PATTERN + '" placeholder="e.g. research_prompt" autocomplete="off">' +
        '<p class="help-text">Lowercase, letters/numbers/underscores. Used in pipeline YAML as <code>{{file.name}}</code>.</p></div>' +
        '<div class="form-group"><label for="file-ref-display-name">Display Name</label>' +
        '<input type="text" id="file-ref-display-name" required placeholder="e.g. Research Instructions"></div>' +
        '<div class="form-group"><label for="file-ref-description">Description</label>' +
        '<input type="text" id="file-ref-description" placeholder="Optional description"></div>' +
        '<div class="form-group"><label for="file-ref-type">File Type</label><select id="file-ref-type">' +
        '<option value="txt" selected>Text (.txt)</option><option value="md">Markdown (.md)</option><option value="csv">CSV (.csv)</option>' +
        '</select></div>' +
        '<div class="form-group"><label for="file-ref-content">Content</label>' +
        '<div class="file-ref-import-row"><button type="button" id="file-ref-import-btn" class="btn-secondary btn-sm">Import from file...</button>' +
        '<span id="file-ref-import-status" class="help-text"></span>' +
        '<input type="file" id="file-ref-import-input" class="hidden" accept="' + IMPORT_ACCEPT + '"></div>' +
        '<textarea id="file-ref-content" rows="12" spellcheck="false" class="file-ref-content" placeholder="Enter file content or import from a file..."></textarea></div>' +
        '<div class="modal-actions"><button type="submit" id="file-ref-create-submit" class="btn-primary">Create</button>' +
        '<button type="button" id="cancel-create-file-ref" class="btn-secondary">Cancel</button></div>' +
        '<p id="file-ref-form-error" class="error-text"></p></form>';
    }

    async _importFileIntoForm(file) {
      var text = await this._importText(file, $('file-ref-import-status'));
      if (text === null || !$('file-ref-content')) return;
      $('file-ref-content').value = text;
      $('file-ref-type').value = this.fileTypeFor(file.name);
      var base = this.baseName(file.name);
      var display = $('file-ref-display-name');
      if (display.value.trim() === '') display.value = base;
      var name = $('file-ref-name');
      var slug = this.slugFor(base);
      if (name.value.trim() === '' && NAME_RULE.test(slug)) name.value = slug;
      setStatus($('file-ref-import-status'), 'Imported ' + file.name, OK_COLOR);
    }

    async submitCreateForm() {
      if (this._creating) return;
      var error = $('file-ref-form-error');
      error.textContent = '';
      var body = {
        name: $('file-ref-name').value.trim(),
        display_name: $('file-ref-display-name').value.trim(),
        description: $('file-ref-description').value.trim(),
        file_type: $('file-ref-type').value,
        content: $('file-ref-content').value
      };
      if (body.name === '' || body.display_name === '') {
        error.textContent = 'Name and display name are required.';
        return;
      }
      var submit = $('file-ref-create-submit');
      var form = submit.form;
      this._creating = true;
      submit.disabled = true;
      // The save ends in its sign-in, through whichever manager holds the
      // area by then, and closes only the form it was typed into.
      var done = VelkUtils.signIn();
      try {
        await this.api.request('/api/file-references', { method: 'POST', body: JSON.stringify(body) });
      } catch (e) {
        this._creating = false;
        submit.disabled = false;
        error.textContent = (e && e.message) || (typeof e === 'string' && e) || 'Failed to create file reference.';
        return;
      }
      this._creating = false;
      if (!done.current()) return;
      var m = current();
      if (m) {
        m.invalidate();
        await m._reload();
      }
      if (form && form.isConnected) (m || this).hideCreateForm();
    }

    hideCreateForm() {
      this._creating = false;
      $('create-file-ref-section').classList.add('hidden');
      $('file-ref-form-container').innerHTML = '';
    }

    // ---- editing

    _updateCount() {
      var area = $('file-ref-content-editor');
      var count = $('file-ref-char-count');
      if (area && count) count.textContent = area.value.length + ' chars';
    }

    async showEditor(id) {
      var turn = this._turns.next('editor');
      this._editingFileRefId = null;
      $('file-ref-editor-section').classList.remove('hidden');
      var container = $('file-ref-editor-container');
      delete container.dataset.fileRefId;
      container.innerHTML = '<p class="text-muted">Loading...</p>';
      var ref;
      try {
        ref = await this.api.request('/api/file-references/' + VelkUtils.pathSegment(id));
      } catch (e) {
        if (turn.current()) {
          container.innerHTML = '<p class="error-message">Failed to load file: ' + esc(errorText(e)) + '</p>';
        }
        return;
      }
      // Only the newest opening draws, and only a drawn entry can be saved.
      if (!turn.current()) return;
      ref = ref || {};
      $('file-ref-editor-title').textContent = 'Edit: ' + (ref.display_name == null ? '' : ref.display_name);
      container.innerHTML =
        '<div class="file-ref-editor-meta"><div><strong>Name:</strong> <code>' + esc(ref.name) + '</code></div>' +
        '<div><strong>Type:</strong> ' + esc(String(ref.file_type == null ? '' : ref.file_type).toUpperCase()) + '</div>' +
        '<div><strong>Pipeline ref:</strong> <code>' + esc('{{file.' + ref.name + '}}') + '</code></div></div>' +
        '<div class="file-ref-import-row"><button type="button" id="file-ref-editor-import-btn" class="btn-secondary btn-sm">Import from file...</button>' +
        '<span id="file-ref-editor-import-status" class="help-text"></span>' +
        '<input type="file" id="file-ref-editor-import-input" class="hidden" accept="' + IMPORT_ACCEPT + '"></div>' +
        '<textarea id="file-ref-content-editor" class="file-ref-content file-ref-content-editor" spellcheck="false"></textarea>' +
        '<div class="file-ref-editor-footer"><span id="file-ref-editor-status"></span><span id="file-ref-char-count" class="text-muted"></span></div>';
      $('file-ref-content-editor').value = ref.content == null ? '' : String(ref.content);
      this._updateCount();
      this._editingFileRefId = id;
      // Kept on the editor too: a manager made by the header's refresh saves
      // what is typed here.
      container.dataset.fileRefId = String(id);
    }

    async _importFileIntoEditor(file) {
      var text = await this._importText(file, $('file-ref-editor-import-status'));
      var area = $('file-ref-content-editor');
      if (text === null || !area) return;
      area.value = text;
      this._updateCount();
      setStatus($('file-ref-editor-import-status'), 'Imported ' + file.name, OK_COLOR);
    }

    async saveContent() {
      var id = this._editingFileRefId;
      if (id === null || id === undefined) id = $('file-ref-editor-container').dataset.fileRefId;
      if (id === null || id === undefined || this._saving) return;
      var content = $('file-ref-content-editor').value;
      var status = $('file-ref-editor-status');
      if (new TextEncoder().encode(content).length > MAX_CONTENT) {
        setStatus(status, 'Error: File exceeds 1 MB limit', ERROR_COLOR);
        return;
      }
      setStatus(status, 'Saving...', 'var(--text-muted)');
      var button = $('save-file-ref-btn');
      this._saving = true;
      button.disabled = true;
      var done = VelkUtils.signIn();
      try {
        await this.api.request('/api/file-references/' + VelkUtils.pathSegment(id), {
          method: 'PUT', body: JSON.stringify({ content: content })
        });
      } catch (e) {
        setStatus(status, 'Save failed: ' + errorText(e), ERROR_COLOR);
        return;
      } finally {
        this._saving = false;
        button.disabled = false;
      }
      setStatus(status, 'Saved successfully', OK_COLOR);
      var m = done.holder(current);
      if (!m) return;
      m.invalidate();
      await m._reload();
    }

    hideEditor() {
      this._turns.end('editor');
      this._editingFileRefId = null;
      delete $('file-ref-editor-container').dataset.fileRefId;
      $('file-ref-editor-section').classList.add('hidden');
    }

    _showDeleteConfirm(title, message) {
      return VelkUtils.confirmDialog({ title: title, message: message, okLabel: 'Delete' });
    }

    async deleteFileRef(id, name) {
      var yes = await this._showDeleteConfirm('Delete File Reference',
        'Delete file reference "' + name + '"? Any pipelines using {{file.' + name + '}} will fail.');
      if (!yes) return;
      var done = VelkUtils.signIn();
      try {
        await this.api.request('/api/file-references/' + VelkUtils.pathSegment(id), { method: 'DELETE' });
      } catch (e) {
        if (done.current()) window.alert('Failed to delete: ' + errorText(e));
        return;
      }
      if (!done.current()) return;
      var m = current();
      (m || this).hideEditor();
      if (!m) return;
      m.invalidate();
      await m._reload();
    }
  }

  FileReferencesManager.NAME_RULE = NAME_RULE;
  FileReferencesManager.MAX_CONTENT = MAX_CONTENT;
  window.FileReferencesManager = FileReferencesManager;
})();
