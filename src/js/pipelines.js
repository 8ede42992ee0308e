// The Pipelines page: the list, a pipeline's detail and run log, create and
// delete, and the pending-approvals panel. Runs are PipelineRunManager's;
// files and the audit trail plug in as PipelineFilesManager and
// PipelineAuditManager when their scripts are loaded.
(function () {
  'use strict';

  var esc = VelkUtils.escapeHtml;
  var SECTIONS = ['pipeline-detail-section', 'pipeline-run-section', 'create-pipeline-section',
    'pipeline-audit-section', 'pipeline-write-dashboard-section'];
  var DROP_TINT = { background: 'rgba(32, 201, 151, 0.15)', borderColor: '#20c997' };

  var shared = window.PipelineRunManager.helpers;
  var $ = shared.$;
  var errorText = shared.errorText;
  var isObject = shared.isObject;
  var chip = shared.chip;
  var shortId = shared.shortId;
  var userName = shared.userName;

  var listOf = shared.listOf;

  function triggerOf(p) {
    return p.trigger_type || p.trigger || 'manual';
  }

  function button(classes, label, data) {
    var attrs = '';
    Object.keys(data || {}).forEach(function (k) {
      attrs += ' data-' + k + '="' + esc(data[k]) + '"';
    });
    return '<button type="button" class="' + classes + '"' + attrs + '>' + label + '</button>';
  }

  function tint(zone, on) {
    zone.style.background = on ? DROP_TINT.background : '';
    zone.style.borderColor = on ? DROP_TINT.borderColor : '';
  }

  var CONSTRAINTS = [
    ['max_rows_read', 'Max Rows Read', 'constraint-max-read'],
    ['max_rows_created', 'Max Rows Created', 'constraint-max-created'],
    ['max_rows_updated', 'Max Rows Updated', 'constraint-max-updated'],
    ['max_rows_deleted', 'Max Rows Deleted', 'constraint-max-deleted'],
    ['max_diff_rows', 'Max Diff Rows', 'constraint-max-diff']
  ];

  var YAML_PLACEHOLDER = [
    'steps:',
    '  - name: Read source data',
    '    action: read',
    '    system: MSSQL',
    '    bridge_name: my-database',
    '    containers: [dbo]',
    '    collection: customers',
    '    fields: [id, name, email]',
    '  - name: Write to destination',
    '    action: write',
    '    system: MSSQL',
    '    bridge_name: my-database',
    '    containers: [dbo]',
    '    collection: customers_copy',
    '    input: previous_step'
  ].join('\n');
  var PARAMS_PLACEHOLDER = '[{"name": "date", "type": "string", "required": true, "default_value": "2024-01-01"}]';

  // The delegated listeners are installed once per page and act through the
  // current manager, so each action is handled once after a refresh or a new
  // sign-in replaced it.
  var listenersInstalled = false;
  // The turns of every Pipelines manager: what a start, save or decision
  // drew outlives the manager it was made through when the header's
  // refresh makes the next one.
  var AREA = VelkUtils.turns();

  function current() {
    return window.pipelinesManager || null;
  }

  function data(el, name) {
    var value = el.getAttribute('data-' + name);
    return value === null ? '' : value;
  }

  function auditId(el) {
    return parseInt(data(el, 'audit-id'), 10);
  }

  function logFailure(what) {
    return function (e) { console.error('Pipelines: ' + what + ' failed:', errorText(e)); };
  }

  // Runs an action at once (a dialog or card shows within the click); a
  // failure that escapes it is logged.
  function run(fn, what) {
    try {
      var result = fn();
      if (result && typeof result.catch === 'function') result.catch(logFailure(what || 'action'));
    } catch (e) {
      logFailure(what || 'action')(e);
    }
  }

  function call(sub, method) {
    if (!sub || typeof sub[method] !== 'function') return;
    var args = Array.prototype.slice.call(arguments, 2);
    run(function () { return sub[method].apply(sub, args); }, method);
  }

  function onClick(event) {
    var m = current();
    if (!m) return;
    var t = event.target;
    if (!(t instanceof Element)) return;
    var on = function (cls) { return t.classList.contains(cls); };
    var inside = function (selector) { return t.closest(selector); };
    var pid = data(t, 'pipeline-id');
    var rid = data(t, 'run-id');
    var el;

    // Pipeline files: downloads.
    if ((el = inside('.download-file-btn'))) {
      if (data(el, 'file-id')) call(m.files, 'downloadFile', data(el, 'file-id'));
      return;
    }
    if ((el = inside('.pipeline-step-row'))) {
      var index = parseInt(data(el, 'step-index'), 10);
      if (!isNaN(index)) {
        run(function () { return m.runs.toggleStep(index, data(el, 'pipeline-id')); });
        return;
      }
    }
    if (on('start-pipeline-btn')) return run(function () { return m.runs.startPipeline(pid); });
    if (on('view-pipeline-btn')) return run(function () { return m.showPipelineDetail(pid); });
    if (on('view-run-btn') && pid) {
      return run(function () {
        m._showSection('pipeline-run-section');
        return on('back-to-run-btn') ? m.runs.backToRun(pid) : m.runs.showRunStatus(pid);
      });
    }
    if (on('view-run-logs-btn') && pid && rid) return run(function () { return m.showRunLogs(pid, rid); });
    if (on('delete-pipeline-btn')) return run(function () { return m.deletePipeline(pid); });
    if (on('cancel-pipeline-btn')) return run(function () { return m.runs.cancelPipeline(pid); });
    if (on('approve-pipeline-btn')) return run(function () { return m.runs.approvePipeline(pid, rid, 'approve'); });
    if (on('reject-pipeline-btn')) return run(function () { return m.runs.approvePipeline(pid, rid, 'reject'); });
    // The audit trail and the write-operations dashboard.
    if (on('view-audit-trail-btn')) return call(m.audit, 'showAuditTrail', pid);
    if (on('view-audit-detail-btn')) return call(m.audit, 'showAuditDetail', pid, auditId(t));
    if (on('revert-audit-btn')) return call(m.audit, 'revertAuditEntry', pid, auditId(t));
    if (on('delete-audit-entry-btn')) return call(m.audit, 'deleteAuditEntry', pid, auditId(t));
    if (on('delete-old-audit-btn')) return call(m.audit, 'deleteOldAuditEntries', pid);
    if (on('back-to-audit-btn')) return call(m.audit, 'showAuditTrail', pid);
    if (t.id === 'create-pipeline-btn') return run(function () { return m.showCreateForm(); });
    if (on('cancel-create-pipeline-btn')) return m._backToList();
    if (t.id === 'refresh-pipelines-btn') {
      return run(function () {
        m.invalidate();
        return m.init();
      });
    }
    if (t.id === 'write-ops-dashboard-btn') return call(m.audit, 'showWriteOpsDashboard');
    if (on('dashboard-view-audit-btn')) return call(m.audit, 'showAuditDetailFromDashboard', pid, auditId(t));
    if (on('back-to-dashboard-btn')) return call(m.audit, 'showWriteOpsDashboard');
    if (on('dashboard-rollback-run-btn')) return call(m.audit, 'rollbackRun', rid);
    if ((el = inside('.dashboard-run-toggle')) && data(el, 'run-id')) {
      return call(m.audit, 'handleDashboardToggle', data(el, 'run-id'));
    }
    if (on('dashboard-revert-btn')) return call(m.audit, 'rollbackFromDashboard', pid, auditId(t));
    if (t.id === 'dashboard-bulk-delete-btn') return call(m.audit, 'bulkDeleteAudit');
    if (on('pending-approval-toggle')) {
      if (m._expandedApprovals.has(rid)) m._expandedApprovals.delete(rid);
      else m._expandedApprovals.add(rid);
      return run(function () { return m._fetchPendingApprovals(); });
    }
    if (on('pending-approve-btn')) return run(function () { return m._handlePendingApproval(pid, rid, 'approve'); });
    if (on('pending-reject-btn')) return run(function () { return m._handlePendingApproval(pid, rid, 'reject'); });
    // Upload zones: a click opens the zone's file picker.
    if ((el = inside('.pending-file-dropzone')) && !inside('input')) {
      var picker = el.querySelector('.pending-file-input');
      if (picker) picker.click();
      return;
    }
    if ((el = inside('#file-upload-dropzone')) && !inside('input')) {
      var input = $('file-upload-input');
      if (input) input.click();
      return;
    }
    if (on('back-to-pipeline-btn')) return run(function () { return m.showPipelineDetail(pid); });
    if (on('back-to-list-btn') && inside('#view-pipelines')) {
      m.runs.stopPolling();
      m._backToList();
    }
  }

  // Pipeline files: a file chosen or dropped on a zone that names a run.
  function uploadToZone(m, zone, file) {
    if (!file || !zone) return;
    var pid = data(zone, 'pipeline-id');
    var rid = data(zone, 'run-id');
    if (pid && rid) call(m.files, 'uploadFileForRun', pid, rid, file);
  }

  function uploadZone(target) {
    if (!(target instanceof Element)) return null;
    return target.closest('#file-upload-dropzone, .pending-file-dropzone');
  }

  function onChange(event) {
    var m = current();
    if (!m) return;
    var t = event.target;
    if (!(t instanceof Element)) return;
    if (t.id === 'dashboard-filter-operation' || t.id === 'dashboard-filter-reverted') {
      return call(m.audit, 'handleDashboardFilterChange');
    }
    var file = t.files && t.files[0];
    if (t.id === 'file-upload-input') return uploadToZone(m, $('file-upload-dropzone'), file);
    if (t.classList.contains('pending-file-input')) return uploadToZone(m, t.closest('.pending-file-dropzone'), file);
  }

  function onDragOver(event) {
    var zone = uploadZone(event.target);
    if (!zone || !current()) return;
    event.preventDefault();
    tint(zone, true);
  }

  function onDragLeave(event) {
    var zone = uploadZone(event.target);
    if (!zone) return;
    if (event.relatedTarget instanceof Node && zone.contains(event.relatedTarget)) return;
    tint(zone, false);
  }

  function onDrop(event) {
    var zone = uploadZone(event.target);
    var m = current();
    if (!zone || !m) return;
    event.preventDefault();
    tint(zone, false);
    var files = event.dataTransfer && event.dataTransfer.files;
    uploadToZone(m, zone, files && files[0]);
  }

  function onSubmit(event) {
    var m = current();
    if (!m || !event.target || event.target.id !== 'create-pipeline-form-element') return;
    run(function () { return m.createPipeline(event); });
  }

  class PipelinesManager {
    constructor(api) {
      this.api = api;
      this.pipelines = [];
      this.userRoles = [];
      this.listenersSetup = false;
      this.currentPipelineId = null;
      this._lastLoaded = 0;
      this._cacheTTL = 300000;
      this._expandedApprovals = new Set();
      this._listFailed = false;
      var self = this;
      this._turns = AREA.owned(function () { return window.pipelinesManager === self; });
      this._pendingList = [];
      this._panelHtml = null;
      this._deciding = new Set();
      this._creating = false;
      this.runs = new window.PipelineRunManager(this);
      // Pipeline files and the audit trail plug in when their scripts are loaded.
      this.files = typeof window.PipelineFilesManager === 'function' ? new window.PipelineFilesManager(this) : null;
      this.audit = typeof window.PipelineAuditManager === 'function' ? new window.PipelineAuditManager(this) : null;
    }

    // Each load that draws into a container takes a token; it draws only
    // while it is the newest for that container and this manager is still
    // the page's, so a slow answer never overwrites a newer one.
    _drawToken(key) {
      return this._turns.next(key);
    }

    _mayDraw(key, token) {
      return !!token && token.current();
    }

    // The session ended: the run's poll stops and nothing under way draws.
    reset() {
      this._turns.reset();
      this.runs.stopPolling();
    }

    async init() {
      if (this._lastLoaded && Date.now() - this._lastLoaded < this._cacheTTL) return;
      await this.loadUserRoles();
      var loaded = await this.loadPipelines();
      this.setupEventListeners();
      this.renderPipelinesList();
      if (this.isAdmin()) {
        this.showCreateButton();
      } else {
        // An Admin's button of an earlier sign-in stays in the static header.
        var stale = $('create-pipeline-btn');
        if (stale) stale.remove();
      }
      if (loaded) this._lastLoaded = Date.now();
    }

    invalidate() {
      this._lastLoaded = 0;
    }

    async loadUserRoles() {
      try {
        var whoami = await this.api.getWhoami();
        this.userRoles = whoami && Array.isArray(whoami.roles) ? whoami.roles : [];
      } catch (e) {
        this.userRoles = [];
      }
    }

    isAdmin() {
      return this.userRoles.indexOf('Admin') !== -1;
    }

    escapeHtml(text) {
      return esc(text);
    }

    // Answers whether the list loaded.
    async loadPipelines() {
      var list = $('pipelines-list');
      if (!list) return false;
      var token = this._drawToken('list');
      list.innerHTML = VelkUtils.skeleton(3);
      try {
        var answer = await this.api.request('/api/pipelines');
        if (!this._mayDraw('list', token)) return true;
        this.pipelines = listOf(answer, 'pipelines');
        this._listFailed = false;
        return true;
      } catch (e) {
        if (!this._mayDraw('list', token)) return false;
        this.pipelines = [];
        this._listFailed = true;
        list.innerHTML = '<p class="error-message">Failed to load pipelines: ' + esc(errorText(e)) + '</p>';
        return false;
      }
    }

    renderPipelinesList() {
      var list = $('pipelines-list');
      if (!list || this._listFailed || window.pipelinesManager !== this) return;
      if (!this.pipelines.length) {
        list.innerHTML = '<p class="text-muted">No pipelines available. Create one to get started.</p>';
        return;
      }
      var admin = this.isAdmin();
      list.innerHTML = this.pipelines.map(function (p) {
        var id = p.pipeline_id;
        var disabled = p.enabled === false;
        var last = isObject(p.last_run) ? p.last_run : null;
        var title = esc(p.pipeline_name || id) + ' ' + VelkUtils.triggerBadge(triggerOf(p)) +
          (last && last.status ? ' ' + VelkUtils.statusBadge(last.status) : '') +
          (disabled ? ' <em>disabled</em>' : '');
        var meta = '';
        if (Number(p.step_count)) meta = 'Steps: ' + esc(p.step_count);
        else if (Array.isArray(p.steps)) meta = 'Steps: ' + p.steps.length;
        if (last && last.started_at) meta += ' | Last run: ' + esc(VelkUtils.formatTimestamp(last.started_at));
        if (last && Number(last.duration_seconds)) meta += ' | Duration: ' + esc(VelkUtils.formatDuration(last.duration_seconds));
        var ids = { 'pipeline-id': id };
        var actions = (disabled ? '' : button('btn-primary btn-sm start-pipeline-btn', 'Start', ids)) +
          button('btn-secondary btn-sm view-pipeline-btn', 'Details', ids) +
          (last && last.run_id ? button('btn-secondary btn-sm view-run-btn', 'Last Run', ids) : '') +
          (admin ? button('btn-danger btn-sm delete-pipeline-btn', 'Delete', ids) : '');
        return '<div class="list-item pipeline-item' + (disabled ? ' pipeline-disabled' : '') + '" data-pipeline-id="' + esc(id) + '">' +
          '<div class="list-item-content"><div class="list-item-title">' + title + '</div>' +
          '<div class="list-item-meta">' + esc(p.description || 'No description') + '</div>' +
          (meta ? '<div class="list-item-meta pipeline-item-meta">' + meta + '</div>' : '') + '</div>' +
          '<div class="list-item-actions">' + actions + '</div></div>';
      }).join('');
    }

    showCreateButton() {
      var list = $('pipelines-list');
      var header = list && list.closest('.card') && list.closest('.card').querySelector('.card-header');
      if (!header || $('create-pipeline-btn')) return;
      var btn = document.createElement('button');
      btn.type = 'button';
      btn.id = 'create-pipeline-btn';
      btn.className = 'btn-primary btn-sm';
      btn.textContent = '+ Create Pipeline';
      var holder = header.querySelector('div') || header;
      holder.appendChild(document.createTextNode(' '));
      holder.appendChild(btn);
    }

    _find(pipelineId) {
      for (var i = 0; i < this.pipelines.length; i++) {
        if (String(this.pipelines[i].pipeline_id) === String(pipelineId)) return this.pipelines[i];
      }
      return null;
    }

    // ---- detail and full log ---------------------------------------------

    async showPipelineDetail(pipelineId) {
      if (!this._find(pipelineId)) {
        window.alert('Pipeline not found');
        return;
      }
      var box = $('pipeline-detail');
      this.currentPipelineId = pipelineId;
      this._showSection('pipeline-detail-section');
      if (!box) return;
      var token = this._drawToken('detail');
      box.innerHTML = '<p class="text-muted">Loading pipeline details...</p>';
      var detail;
      var runs = [];
      try {
        var base = '/api/pipelines/' + VelkUtils.pathSegment(pipelineId);
        detail = await this.api.request(base);
        try {
          runs = listOf(await this.api.request(base + '/runs'), 'runs');
        } catch (e) {
          runs = [];
        }
      } catch (e) {
        if (!this._mayDraw('detail', token)) return;
        box.innerHTML = '<div class="pipeline-heading">' + button('btn-secondary btn-sm back-to-list-btn', 'Back to List') + '</div>' +
          '<div class="error-message">Failed to load pipeline details: ' + esc(errorText(e)) + '</div>';
        return;
      }
      if (!this._mayDraw('detail', token)) return;
      box.innerHTML = this._detailHtml(pipelineId, isObject(detail) ? detail : {}, runs);
      // Pipeline files plug in here: they fill #pipeline-all-files.
      if (this.files) call(this.files, 'loadPipelineFiles', pipelineId);
    }

    _detailHtml(pipelineId, d, runs) {
      var ids = { 'pipeline-id': pipelineId };
      var last = isObject(d.last_run) ? d.last_run : null;
      var html = '<div class="pipeline-heading"><h3>' + esc(d.pipeline_name || pipelineId) + '</h3>' +
        button('btn-secondary btn-sm back-to-list-btn', 'Back to List') + '</div>';
      html += '<div class="pipeline-badges">' + VelkUtils.triggerBadge(triggerOf(d)) + ' ' +
        VelkUtils.statusBadge(last && last.status ? last.status : 'never_run') +
        (d.enabled === false ? ' <em>Disabled</em>' : '') + '</div>';
      html += '<p class="pipeline-description">' + esc(d.description || 'No description') + '</p>';

      var def = d.yaml_definition != null ? d.yaml_definition : d.definition;
      if (def == null || def === '') def = 'No YAML definition available';
      else if (typeof def !== 'string') def = JSON.stringify(def, null, 2);
      html += '<h4>Pipeline Definition</h4><pre class="pipeline-definition">' + esc(def) + '</pre>';

      if (isObject(d.constraints)) {
        var c = d.constraints;
        var chips = [];
        CONSTRAINTS.forEach(function (entry) {
          if (c[entry[0]] != null) chips.push(chip(entry[1] + ': ' + esc(c[entry[0]])));
        });
        if (c.enable_audit_trail != null) chips.push(chip('Audit Trail: ' + (c.enable_audit_trail === true ? 'Enabled' : 'Disabled')));
        html += '<h4>Constraints</h4><div class="pipeline-chips">' + chips.join('') + '</div>';
      }

      var params = listOf(d.parameters);
      if (params.length) {
        html += '<h4>Parameters</h4><div class="pipeline-table-box"><table class="pipeline-table"><thead><tr>' +
          '<th>Name</th><th>Type</th><th>Required</th><th>Default</th></tr></thead><tbody>' +
          params.map(function (p) {
            return '<tr><td>' + esc(p.name) + '</td><td>' + esc(p.type || 'string') + '</td><td>' +
              (p.required ? 'Yes' : 'No') + '</td><td>' + esc(p.default_value == null ? '-' : p.default_value) + '</td></tr>';
          }).join('') + '</tbody></table></div>';
      }

      html += '<h4>Run History</h4>';
      if (!runs.length) {
        html += '<p class="text-muted">No runs yet</p>';
      } else {
        html += '<div class="pipeline-table-box"><table class="pipeline-table"><thead><tr><th>Run ID</th><th>Status</th>' +
          '<th>Started</th><th>Duration</th><th>Actions</th></tr></thead><tbody>' +
          runs.map(function (r) {
            return '<tr><td><code>' + esc(shortId(r.run_id)) + '</code></td><td>' + VelkUtils.statusBadge(r.status) + '</td><td>' +
              esc(VelkUtils.formatTimestamp(r.started_at || r.created_at)) + '</td><td>' +
              (Number(r.duration_seconds) ? esc(VelkUtils.formatDuration(r.duration_seconds)) : '-') + '</td><td>' +
              button('btn-secondary btn-sm view-run-logs-btn', 'Logs', { 'pipeline-id': pipelineId, 'run-id': r.run_id }) +
              '</td></tr>';
          }).join('') + '</tbody></table></div>';
      }

      // Pipeline files plug in here (see showPipelineDetail).
      html += '<div id="pipeline-all-files" data-pipeline-id="' + esc(pipelineId) + '"></div>';
      html += '<div class="pipeline-actions">' +
        button('btn-primary btn-sm start-pipeline-btn', d.trigger_type === 'file_upload' ? '\uD83D\uDCCE Upload &amp; Run' : 'Start Pipeline', ids) +
        button('btn-secondary btn-sm view-audit-trail-btn', 'Audit Trail', ids) +
        (this.isAdmin() ? button('btn-danger btn-sm cancel-pipeline-btn', 'Cancel Active Run', ids) : '') + '</div>';
      return html;
    }

    async showRunLogs(pipelineId, runId) {
      // The poll would draw the run view over the log.
      this.runs.stopPolling();
      this._showSection('pipeline-run-section');
      var box = $('pipeline-run-status');
      if (!box) return;
      var token = this._drawToken('run');
      box.innerHTML = '<p class="text-muted">Loading logs...</p>';
      var logs;
      try {
        var path = '/api/pipelines/' + VelkUtils.pathSegment(pipelineId) + '/runs/' + VelkUtils.pathSegment(runId) + '/logs';
        logs = listOf(await this.api.request(path), 'logs');
      } catch (e) {
        if (!this._mayDraw('run', token)) return;
        box.innerHTML = '<div class="pipeline-heading"><h3>Run Logs</h3>' + button('btn-secondary btn-sm back-to-list-btn', 'Back to List') +
          '</div><div class="error-message">Failed to load logs: ' + esc(errorText(e)) + '</div>';
        return;
      }
      if (!this._mayDraw('run', token)) return;

      var groups = [{ name: 'Pipeline', lines: [] }];
      var byName = {};
      logs.forEach(function (log) {
        if (log.step_name == null || log.step_name === '') {
          groups[0].lines.push(log);
          return;
        }
        var key = 's:' + log.step_name;
        if (!byName[key]) {
          byName[key] = { name: String(log.step_name), lines: [] };
          groups.push(byName[key]);
        }
        byName[key].lines.push(log);
      });
      var html = '<div class="pipeline-heading"><h3>Full Run Log <code class="pipeline-run-id">' + esc(shortId(runId)) + '</code></h3>' +
        '<div class="pipeline-actions">' + button('btn-secondary btn-sm view-run-btn back-to-run-btn', 'Back to Run', { 'pipeline-id': pipelineId }) +
        button('btn-secondary btn-sm back-to-list-btn', 'Back to List') + '</div></div>';
      if (!logs.length) {
        html += '<div class="pipeline-log-block">No log entries recorded for this run.</div>';
      } else {
        groups.forEach(function (g) {
          if (!g.lines.length) return;
          html += '<div class="pipeline-log-group"><div class="pipeline-log-heading">' + esc(g.name.toUpperCase()) + '</div>' +
            '<div class="pipeline-log-block">' + g.lines.map(VelkUtils.formatLogLine).join('') + '</div></div>';
        });
      }
      box.innerHTML = html;
    }

    // ---- create and delete -------------------------------------------------

    showCreateForm() {
      if (!this.isAdmin()) {
        window.alert('Only admins can create pipelines');
        return;
      }
      this._showSection('create-pipeline-section');
      var box = $('create-pipeline-form');
      if (!box) return;
      var constraints = CONSTRAINTS.map(function (entry) {
        return '<div class="form-group"><label for="' + entry[2] + '">' + entry[1] + '</label>' +
          '<input type="number" id="' + entry[2] + '" name="' + entry[0] + '" min="0" placeholder="No limit"></div>';
      }).join('');
      box.innerHTML = '<div class="pipeline-heading"><h3>Create New Pipeline</h3>' +
        button('btn-secondary btn-sm cancel-create-pipeline-btn', 'Cancel') + '</div>' +
        '<form id="create-pipeline-form-element">' +
        '<div class="form-group"><label for="pipeline-id-input">Pipeline ID</label>' +
        '<input type="text" id="pipeline-id-input" name="pipeline_id" required pattern="[a-z0-9_\\-]+">' +
        '<div class="help-text">Unique identifier (lowercase, hyphens, underscores)</div></div>' +
        '<div class="form-group"><label for="pipeline-name-input">Pipeline Name</label>' +
        '<input type="text" id="pipeline-name-input" name="pipeline_name" required>' +
        '<div class="help-text">Human-readable name</div></div>' +
        '<div class="form-group"><label for="pipeline-description-input">Description</label>' +
        '<input type="text" id="pipeline-description-input" name="description"></div>' +
        '<div class="form-group"><label for="pipeline-trigger-input">Trigger Type</label>' +
        '<select id="pipeline-trigger-input" name="trigger_type"><option value="manual" selected>Manual</option>' +
        '<option value="scheduled">Scheduled</option><option value="webhook">Webhook</option>' +
        '<option value="file_upload">File Upload</option></select></div>' +
        '<div class="form-group"><label for="pipeline-yaml-input">YAML Definition</label>' +
        '<textarea id="pipeline-yaml-input" name="yaml_definition" rows="20" required class="pipeline-yaml" placeholder="' +
        esc(YAML_PLACEHOLDER) + '"></textarea>' +
        '<div class="help-text">Pipeline step definitions in YAML format</div></div>' +
        '<div class="form-group"><label>Constraints</label><div class="pipeline-constraints-grid">' + constraints + '</div></div>' +
        '<div class="form-group"><label for="pipeline-parameters-input">Parameters (JSON Array)</label>' +
        '<textarea id="pipeline-parameters-input" name="parameters" rows="4" placeholder="' + esc(PARAMS_PLACEHOLDER) + '"></textarea>' +
        '<div class="help-text">Optional input parameters for the pipeline</div></div>' +
        '<button type="submit" class="btn-primary">Create Pipeline</button></form>';
    }

    async createPipeline(event) {
      if (event && typeof event.preventDefault === 'function') event.preventDefault();
      var form = (event && event.target) || $('create-pipeline-form-element');
      if (!form || this._creating) return;
      var submit = form.querySelector('button[type="submit"]');
      var restore = function () {
        if (!submit) return;
        submit.disabled = false;
        submit.textContent = 'Create Pipeline';
      };
      if (submit) {
        submit.disabled = true;
        submit.textContent = 'Creating...';
      }
      var value = function (id) {
        var el = form.querySelector('#' + id);
        return el ? el.value : '';
      };

      var parameters = null;
      var paramsText = value('pipeline-parameters-input');
      if (paramsText.trim() !== '') {
        var parsed;
        try {
          parsed = JSON.parse(paramsText);
        } catch (e) {
          window.alert('Invalid parameters JSON: ' + errorText(e));
          restore();
          return;
        }
        if (!Array.isArray(parsed)) {
          window.alert('Invalid parameters JSON: expected a JSON array');
          restore();
          return;
        }
        if (parsed.length) parameters = parsed;
      }

      var constraints = null;
      CONSTRAINTS.forEach(function (entry) {
        var text = value(entry[2]).trim();
        if (text === '') return;
        var n = Number(text);
        if (!isFinite(n)) return;
        constraints = constraints || {};
        constraints[entry[0]] = n;
      });

      var description = value('pipeline-description-input');
      var body = {
        pipeline_id: value('pipeline-id-input'),
        pipeline_name: value('pipeline-name-input'),
        description: description === '' ? null : description,
        trigger_type: value('pipeline-trigger-input'),
        yaml_definition: value('pipeline-yaml-input'),
        constraints: constraints,
        parameters: parameters
      };

      this._creating = true;
      // The save ends in its sign-in, through whichever manager holds the
      // area by then.
      var done = VelkUtils.signIn();
      try {
        await this.api.request('/api/pipelines', { method: 'POST', body: JSON.stringify(body) });
      } catch (e) {
        if (done.current()) window.alert('Failed to create pipeline: ' + errorText(e));
        return;
      } finally {
        this._creating = false;
        restore();
      }
      if (!done.current()) return;
      var m = current();
      if (m) {
        await m.loadPipelines();
        m.renderPipelinesList();
      }
      (m || this)._backToList();
      window.alert('Pipeline created successfully!');
    }

    async deletePipeline(pipelineId) {
      var pipeline = this._find(pipelineId);
      if (!pipeline) {
        window.alert('Pipeline not found');
        return;
      }
      var message = 'Delete pipeline "' + (pipeline.pipeline_name || pipelineId) + '"? This cannot be undone.';
      var yes;
      if (VelkUtils.confirmDialogAvailable()) {
        yes = await VelkUtils.confirmDialog({ title: 'Delete Pipeline', message: message });
        var title = $('delete-confirm-title');
        if (title) title.textContent = 'Delete Report';
      } else {
        yes = window.confirm(message);
      }
      if (!yes) return;
      var done = VelkUtils.signIn();
      try {
        await this.api.request('/api/pipelines/' + VelkUtils.pathSegment(pipelineId), { method: 'DELETE' });
      } catch (e) {
        if (done.current()) window.alert('Failed to delete pipeline: ' + errorText(e));
        return;
      }
      if (!done.current()) return;
      var m = current();
      if (m) {
        await m.loadPipelines();
        m.renderPipelinesList();
        if (m.isAdmin()) m.showCreateButton();
      }
      window.alert('Pipeline deleted successfully');
    }

    // ---- pending approvals -------------------------------------------------

    async _fetchPendingApprovals() {
      var list;
      try {
        list = listOf(await this.api.request('/api/pipelines/pending-approvals'), 'pending_approvals');
      } catch (e) {
        console.warn('Could not load pending approvals:', errorText(e));
        return;
      }
      if (window.pipelinesManager !== this) return;
      this._renderPendingApprovals(list);
      if (window.App && typeof window.App._renderGlobalApprovalBanner === 'function') {
        window.App._renderGlobalApprovalBanner(list);
      }
    }

    _renderPendingApprovals(approvals) {
      var panel = $('pending-approvals-container');
      if (!panel) return;
      var list = listOf(approvals);
      this._pendingList = list;
      var html = list.length ? this._panelEntries(list) : '';
      // Replaced only when it changed: a file picker opened from the panel
      // keeps its input across the ten-second poll.
      if (html === this._panelHtml) return;
      this._panelHtml = html;
      panel.innerHTML = html;
      panel.classList.toggle('hidden', html === '');
    }

    _panelEntries(list) {
      var self = this;
      return list.map(function (a) {
        var runId = a.run_id == null ? '' : String(a.run_id);
        var ids = { 'pipeline-id': a.pipeline_id, 'run-id': runId };
        var expanded = self._expandedApprovals.has(runId);
        var type = a.approval_type || 'manual';
        var html = '<div class="pending-approval" data-run-id="' + esc(runId) + '"><div class="pending-approval-head">' +
          '<span>\u26A0</span> <strong class="pending-approval-name">' + esc(a.pipeline_name || a.pipeline_id) + '</strong> ' +
          VelkUtils.statusBadge('paused_approval') +
          '<span class="pending-approval-meta">Step: ' + esc(a.approval_step || '?') + ' | Type: ' + esc(type) +
          (a.started_by ? ' | by ' + esc(userName(a.started_by)) : '') +
          (a.started_at ? ' | ' + esc(VelkUtils.formatTimestamp(a.started_at)) : '') + '</span>' +
          button('btn-secondary btn-sm pending-approval-toggle', expanded ? 'Collapse' : 'Review', ids) + '</div>';
        if (expanded) html += self._panelBody(a, type, ids, self._deciding.has(runId));
        return html + '</div>';
      }).join('');
    }

    _panelBody(a, type, ids, busy) {
      var diff = isObject(a.approval_diff) ? a.approval_diff : {};
      var attrs = ' data-pipeline-id="' + esc(ids['pipeline-id']) + '" data-run-id="' + esc(ids['run-id']) + '"';
      if (type === 'file_upload') {
        var types = Array.isArray(diff.allowed_types) ? diff.allowed_types.map(String) : [];
        var accept = shared.acceptList(types);
        // Pipeline files plug in here: the page's listeners upload what is chosen or dropped.
        return '<div class="pending-approval-body"><p>' + esc(diff.message || 'This pipeline is waiting for a file upload.') + '</p>' +
          '<div class="pending-file-dropzone pipeline-dropzone"' + attrs + '>Click to upload a file or drag &amp; drop' +
          '<input type="file" class="pending-file-input" style="display:none"' + (types.length ? ' accept="' + esc(accept) + '"' : '') +
          '></div></div>';
      }
      var html = '<div class="pending-approval-body">';
      var chips = [];
      if (diff.step_name) chips.push(chip('Step: ' + esc(diff.step_name)));
      if (diff.operation) chips.push(chip('Operation: ' + esc(String(diff.operation).toUpperCase())));
      if (diff.affected_rows != null) chips.push(chip('Affected rows: ' + esc(diff.affected_rows)));
      if (chips.length) html += '<div class="pipeline-chips">' + chips.join('') + '</div>';
      var shown = false;
      if (diff.exceeds_max === true) {
        shown = true;
        html += '<p class="pipeline-warning">Warning: Row count exceeds maximum (' +
          esc(diff.max_diff_rows == null ? '?' : diff.max_diff_rows) + '). Preview is truncated.</p>';
      }
      var state = isObject(diff.current_state) ? diff.current_state : {};
      if (Array.isArray(state.sample_rows) && state.sample_rows.length) {
        shown = true;
        html += VelkUtils.renderDiffTable('Existing data in ' + esc(state.collection || 'target') + ' (sample)',
          state.sample_rows, 'rgba(108, 117, 125, 0.12)', 'rgba(108, 117, 125, 0.3)');
      } else if (Array.isArray(state.sample_rows)) {
        shown = true;
        html += '<p class="text-muted">Existing data: Table is empty</p>';
      }
      if (Array.isArray(diff.preview) && diff.preview.length) {
        shown = true;
        var op = diff.operation == null || diff.operation === '' ? 'write' : String(diff.operation);
        var lower = op.toLowerCase();
        var label = lower === 'insert' || lower === 'create' ? 'Data to insert'
          : lower === 'update' ? 'Data to update'
            : lower === 'delete' ? 'Data to delete' : 'Data for ' + esc(op);
        html += VelkUtils.renderDiffTable(label + ' (' + esc(diff.affected_rows == null ? '?' : diff.affected_rows) + ' rows)',
          diff.preview, 'rgba(40, 167, 69, 0.08)', 'rgba(40, 167, 69, 0.3)');
      }
      if (!shown) html += '<p class="text-muted">No diff preview available.</p>';
      var disabled = busy ? ' disabled' : '';
      html += '<div class="pipeline-actions">' +
        '<button type="button" class="btn-primary btn-sm pending-approve-btn"' + attrs + disabled + '>Approve</button>' +
        '<button type="button" class="btn-danger btn-sm pending-reject-btn"' + attrs + disabled + '>Reject</button></div>';
      return html + '</div>';
    }

    async _handlePendingApproval(pipelineId, runId, action) {
      if (this._deciding.has(runId)) return;
      this._deciding.add(runId);
      this._renderPendingApprovals(this._pendingList);
      var approving = action === 'approve';
      var done = VelkUtils.signIn();
      var m;
      try {
        await this.api.request('/api/pipelines/' + VelkUtils.pathSegment(pipelineId) + '/runs/' +
          VelkUtils.pathSegment(runId) + '/approve', { method: 'POST', body: JSON.stringify({ action: action }) });
      } catch (e) {
        this._deciding.delete(runId);
        if (!done.current()) return;
        m = current();
        if (m) m._renderPendingApprovals(m._pendingList);
        window.alert((approving ? 'Failed to approve: ' : 'Failed to reject: ') + errorText(e));
        return;
      }
      this._deciding.delete(runId);
      this._expandedApprovals.delete(runId);
      m = done.holder(current);
      if (!m) return;
      await m._fetchPendingApprovals();
      await m.loadPipelines();
      m.renderPipelinesList();
    }

    // ---- sections ------------------------------------------------------------

    _listCard() {
      var list = $('pipelines-list');
      return list ? list.closest('.card') : null;
    }

    _showSection(sectionId) {
      var card = this._listCard();
      if (card) card.classList.add('hidden');
      SECTIONS.forEach(function (id) {
        var el = $(id);
        if (el) el.classList.toggle('hidden', id !== sectionId);
      });
    }

    _backToList() {
      this.runs.stopPolling();
      this.runs.expandedSteps.clear();
      var card = this._listCard();
      if (card) card.classList.remove('hidden');
      SECTIONS.forEach(function (id) {
        var el = $(id);
        if (el) el.classList.add('hidden');
      });
    }

    setupEventListeners() {
      this.listenersSetup = true;
      if (listenersInstalled) return;
      listenersInstalled = true;
      document.addEventListener('click', onClick);
      document.addEventListener('change', onChange);
      document.addEventListener('dragover', onDragOver);
      document.addEventListener('dragleave', onDragLeave);
      document.addEventListener('drop', onDrop);
      document.addEventListener('submit', onSubmit);
    }
  }

  window.PipelinesManager = PipelinesManager;
  window.pipelinesManager = null;
})();
