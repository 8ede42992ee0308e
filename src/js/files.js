// The Files page: every pipeline file of the tenant, 100 to a page, searched
// by name, filtered by direction, grouped by pipeline; downloads and the
// upload of a file to a pipeline that takes files.
(function () {
  'use strict';

  var PAGE_SIZE = 100;
  var SEARCH_DELAY_MS = 400;
  var PICKER_WAIT_MS = 120000;
  var FOCUS_GRACE_MS = 1000;
  var UPLOAD_ACCEPT = '.csv,.json,.xlsx,.xls,.txt,.pdf';

  var esc = VelkUtils.escapeHtml;

  function $(id) { return document.getElementById(id); }

  var errorText = VelkUtils.errorText;

  function current() { return window.filesManager; }

  var listenersInstalled = false;

  function installListeners() {
    if (listenersInstalled) return;
    listenersInstalled = true;
    var list = $('files-list');
    list.addEventListener('click', function (event) {
      var m = current();
      if (!m) return;
      var download = event.target.closest('.download-global-file-btn');
      if (download && list.contains(download)) {
        if (download.dataset.fileId) m.downloadFile(download.dataset.fileId);
        return;
      }
      if (event.target.closest('#files-prev-page')) {
        if (m.currentPage > 0) { m.currentPage -= 1; m.loadFiles(); }
        return;
      }
      if (event.target.closest('#files-next-page')) {
        m.currentPage += 1;
        m.loadFiles();
        return;
      }
      var header = event.target.closest('.files-group-header');
      if (header && list.contains(header)) m.toggleGroup(header.dataset.pipelineId);
    });
    list.addEventListener('change', function (event) {
      var m = current();
      if (!m || event.target.id !== 'files-direction-filter') return;
      m.directionFilter = event.target.value;
      m.currentPage = 0;
      m.loadFiles();
    });
    list.addEventListener('input', function (event) {
      var m = current();
      if (!m || event.target.id !== 'files-search-input') return;
      m._scheduleSearch(event.target.value);
    });
    $('refresh-files-btn').addEventListener('click', function () {
      var m = current();
      if (!m) return;
      m.currentPage = 0;
      m.loadFiles();
    });
    $('files-upload-btn').addEventListener('click', function () {
      var m = current();
      if (m) m.uploadToPipeline();
    });
  }

  class FilesManager {
    constructor(api) {
      this.api = api;
      this.files = [];
      this.total = 0;
      this.currentPage = 0;
      this.pageSize = PAGE_SIZE;
      this.directionFilter = '';
      this.searchQuery = '';
      this.pipelines = [];
      this._pipelinesLoaded = false;
      this.collapsedGroups = new Set();
      this._listenersSetup = false;
      this._searchTimeout = null;
      this._shownQuery = null;
      this._lastLoaded = 0;
      this._cacheTTL = 300000;
      // Loads take turns: only the newest page or search answer draws.
      var self = this;
      this._turns = VelkUtils.turns(function () { return self._isCurrent(); });
      this._uploading = false;
      this._searchDelayMs = SEARCH_DELAY_MS;
      this._pickerWaitMs = PICKER_WAIT_MS;
      this._focusGraceMs = FOCUS_GRACE_MS;
    }

    _isCurrent() { return current() === this; }

    async init() {
      if (this._lastLoaded && Date.now() - this._lastLoaded < this._cacheTTL) return;
      installListeners();
      this._listenersSetup = true;
      if (await this.loadFiles()) this._lastLoaded = Date.now();
    }

    invalidate() { this._lastLoaded = 0; }

    // The session ended: no load or search under way draws.
    reset() {
      this._turns.reset();
      if (this._searchTimeout) clearTimeout(this._searchTimeout);
      this._searchTimeout = null;
    }

    // ---- pure parts

    buildQuery() {
      var q = '/api/pipelines/files?limit=' + PAGE_SIZE + '&offset=' + (this.currentPage * PAGE_SIZE);
      if (this.directionFilter) q += '&direction=' + encodeURIComponent(this.directionFilter);
      if (this.searchQuery) q += '&search=' + encodeURIComponent(this.searchQuery);
      return q;
    }

    pageCount(total) {
      return Math.ceil((Number(total) || 0) / PAGE_SIZE);
    }

    counterText(total, page) {
      var n = Number(total) || 0;
      var pages = this.pageCount(n);
      return n + ' ' + (n === 1 ? 'file' : 'files') + (pages > 1 ? ' \u00B7 Page ' + (page + 1) + ' of ' + pages : '');
    }

    // Groups by pipeline id, in the order of each group's first file.
    groupFiles(files) {
      var groups = [];
      var byId = new Map();
      files.forEach(function (f) {
        f = f || {};
        var id = f.pipeline_id == null ? '' : String(f.pipeline_id);
        var group = byId.get(id);
        if (!group) {
          group = { id: id, name: f.pipeline_name || id, files: [] };
          byId.set(id, group);
          groups.push(group);
        }
        group.files.push(f);
      });
      return groups;
    }

    // ---- loading and drawing

    // The filter bar stays while pages and searches load, so typing, focus
    // and the caret survive; only what is below it is replaced.
    _ensureFilterBar() {
      var list = $('files-list');
      if (!list) return null;
      var bar = list.querySelector('.files-filter-bar');
      var fresh = !bar;
      if (fresh) {
        list.innerHTML =
          '<div class="files-filter-bar">' +
          '<input type="text" id="files-search-input" placeholder="Search by file name...">' +
          '<select id="files-direction-filter"><option value="">All files</option>' +
          '<option value="output">Outputs</option><option value="upload">Uploads</option></select>' +
          '<span id="files-counter" class="text-muted"></span></div>' +
          '<div class="files-results"></div>';
        bar = list.querySelector('.files-filter-bar');
      }
      // The bar says what the list shows: a kept bar may hold the text of a
      // dropped manager. Text this manager searched for (typing included) stays.
      if (fresh || this._shownQuery !== this.searchQuery) {
        $('files-search-input').value = this.searchQuery;
        this._shownQuery = this.searchQuery;
      }
      var select = $('files-direction-filter');
      if (select.value !== this.directionFilter) select.value = this.directionFilter;
      return list.querySelector('.files-results');
    }

    async loadFiles() {
      if (!$('files-list')) return false;
      var turn = this._turns.next('load');
      var results = this._ensureFilterBar();
      results.innerHTML = VelkUtils.skeleton(2);
      var answer;
      try {
        answer = await this.api.request(this.buildQuery());
      } catch (e) {
        if (!turn.current()) return false;
        results = this._ensureFilterBar();
        $('files-counter').textContent = '';
        results.innerHTML = '<p class="error-message">Failed to load files: ' + esc(errorText(e)) + '</p>';
        return false;
      }
      // Only the newest load draws; an older page or search answer is dropped.
      if (!turn.current()) return false;
      this.files = VelkUtils.listFrom(answer && answer.files);
      this.total = answer && Number(answer.total) ? Number(answer.total) : 0;
      this._render();
      return true;
    }

    _render() {
      var results = this._ensureFilterBar();
      if (!results) return;
      $('files-counter').textContent = this.counterText(this.total, this.currentPage);
      if (!this.files.length) {
        results.innerHTML = '<p class="text-muted">No files found.</p>';
        return;
      }
      var self = this;
      var html = this.groupFiles(this.files).map(function (group) {
        var collapsed = self.collapsedGroups.has(group.id);
        return '<div class="files-group">' +
          '<div class="files-group-header" data-pipeline-id="' + esc(group.id) + '">' +
          '<span class="files-group-arrow">' + (collapsed ? '\u25B6' : '\u25BC') + '</span> \uD83D\uDCC1 ' +
          '<strong>' + esc(group.name) + '</strong> <span class="text-muted">' + group.files.length + ' ' +
          (group.files.length === 1 ? 'file' : 'files') + '</span></div>' +
          '<div class="files-group-body' + (collapsed ? ' hidden' : '') + '">' +
          group.files.map(function (f) {
            return '<div class="run-file-row">' + VelkUtils.fileIcon(f.file_type) +
              '<div class="run-file-main"><div class="run-file-name">' + esc(f.file_name) + ' ' +
              PipelineFilesManager.directionChip(f.direction) + '</div>' +
              '<div class="text-muted run-file-meta">' + esc(String(f.file_type || '').toUpperCase()) + ' ' +
              esc(VelkUtils.formatFileSize(f.file_size_bytes)) + ' ' + esc(VelkUtils.formatTimestamp(f.created_at)) +
              (f.step_name ? ' Step: ' + esc(f.step_name) : '') + '</div></div>' +
              '<button type="button" class="btn-secondary btn-sm download-global-file-btn" data-file-id="' +
              esc(f.file_id) + '">Download</button></div>';
          }).join('') + '</div></div>';
      }).join('');
      var pages = this.pageCount(this.total);
      if (pages > 1) {
        html += '<div class="files-paging">' +
          '<button type="button" id="files-prev-page" class="btn-secondary btn-sm"' + (this.currentPage <= 0 ? ' disabled' : '') + '>Previous</button>' +
          '<button type="button" id="files-next-page" class="btn-secondary btn-sm"' + (this.currentPage >= pages - 1 ? ' disabled' : '') + '>Next</button></div>';
      }
      results.innerHTML = html;
    }

    toggleGroup(pipelineId) {
      var id = pipelineId == null ? '' : String(pipelineId);
      if (this.collapsedGroups.has(id)) this.collapsedGroups.delete(id);
      else this.collapsedGroups.add(id);
      this._render();
    }

    _scheduleSearch(text) {
      if (this._searchTimeout) clearTimeout(this._searchTimeout);
      var self = this;
      this._searchTimeout = setTimeout(function () {
        self._searchTimeout = null;
        // A timer of a manager the shell has dropped does nothing.
        if (!self._isCurrent()) return;
        self.searchQuery = String(text).trim();
        self._shownQuery = self.searchQuery;
        self.currentPage = 0;
        self.loadFiles();
      }, this._searchDelayMs);
    }

    downloadFile(fileId) {
      return PipelineFilesManager.download(this.api, fileId);
    }

    // ---- upload to a pipeline

    async loadPipelines() {
      if (this._pipelinesLoaded) return this.pipelines;
      var answer = await this.api.request('/api/pipelines');
      this.pipelines = VelkUtils.listFrom(answer, 'pipelines');
      this._pipelinesLoaded = true;
      return this.pipelines;
    }

    async populatePipelineSelect() {
      var select = $('files-pipeline-select');
      if (!select) return;
      var pipelines = [];
      try {
        pipelines = await this.loadPipelines();
      } catch (e) {
        console.warn('Could not load pipelines for the upload:', errorText(e));
      }
      if (!this._isCurrent()) return;
      var chosen = select.value;
      select.innerHTML = '<option value="">-- Select pipeline --</option>' + pipelines.filter(function (p) {
        return p && (p.trigger_type === 'file_upload' || p.accepts_file_upload === true);
      }).map(function (p) {
        return '<option value="' + esc(p.pipeline_id) + '">' + esc(p.pipeline_name || p.pipeline_id) + '</option>';
      }).join('');
      select.value = chosen;
      if (select.value !== chosen) select.value = '';
    }

    // The picker stays in the document while it waits, at most two minutes.
    _pickFile() {
      var wait = this._pickerWaitMs;
      var grace = this._focusGraceMs;
      return new Promise(function (resolve) {
        var old = $('files-upload-input');
        if (old) old.remove();
        var input = document.createElement('input');
        input.type = 'file';
        input.id = 'files-upload-input';
        input.accept = UPLOAD_ACCEPT;
        input.className = 'hidden';
        document.body.appendChild(input);
        var timer = null;
        var settled = false;
        // A dismissed picker sends `cancel`; where the web view sends none,
        // the window gets its focus back with no file chosen. A choice may
        // arrive just after that focus, so it waits a moment.
        var onFocus = function () {
          setTimeout(function () { if (!(input.files && input.files.length)) done(null); }, grace);
        };
        var done = function (file) {
          if (settled) return;
          settled = true;
          clearTimeout(timer);
          window.removeEventListener('focus', onFocus);
          input.remove();
          resolve(file || null);
        };
        input.addEventListener('change', function () { done(input.files && input.files[0]); });
        input.addEventListener('cancel', function () { done(null); });
        window.addEventListener('focus', onFocus);
        timer = setTimeout(function () { done(null); }, wait);
        input.click();
      });
    }

    async uploadToPipeline() {
      if (this._uploading) return;
      var pipelineId = $('files-pipeline-select').value;
      if (!pipelineId) {
        window.alert('Please select a pipeline first.');
        return;
      }
      this._uploading = true;
      var button = $('files-upload-btn');
      try {
        var file = await this._pickFile();
        if (!file) return;
        button.disabled = true;
        button.textContent = 'Uploading...';
        var form = new FormData();
        form.append('file', file);
        // The list the upload changed is drawn by whichever manager holds
        // the area by then, within the sign-in it was made in.
        var done = VelkUtils.signIn();
        try {
          await this.api.requestRaw('/api/pipelines/' + VelkUtils.pathSegment(pipelineId) + '/upload', { method: 'POST', body: form });
        } catch (e) {
          if (done.current()) window.alert('Upload failed: ' + errorText(e));
          return;
        }
        var m = done.holder(current);
        if (m) await m.loadFiles();
      } finally {
        this._uploading = false;
        button.disabled = false;
        button.textContent = 'Upload File';
      }
    }
  }

  window.FilesManager = FilesManager;
  window.filesManager = null;
})();
