// The App Registrations page: outside applications with OAuth2 client
// credentials, API keys or webhook URLs, their permissions, allowlists and
// rate limits, and the one-time credentials dialog.
(function () {
  'use strict';

  window.applicationsManager = null;

  var OPS = [['read', 'Read'], ['discover', 'Discover'], ['create', 'Create'], ['update', 'Update'], ['delete', 'Delete']];

  var AUTH_HELP = {
    oauth2: 'Creates an Azure AD app registration for machine-to-machine OAuth2 client_credentials flow.',
    api_key: 'Generates a static API key. Ideal for simple integrations.',
    webhook: 'Generates a webhook URL. External services POST to this URL to trigger a pipeline \u2014 no Authorization header needed.'
  };

  var PERM_SECTIONS = ['bridge-perms-section', 'pipeline-perms-section', 'report-perms-section', 'other-perms-section'];
  var ASSUME_HELP = 'Bypasses bridge/collection checks when invoking pipelines or executing reports.';
  var ASSUME_WARNING = 'Warning: This app can create pipelines/reports AND assume their roles. ' +
    'It could create a pipeline to access any data source, bypassing bridge restrictions.';
  var DAY_MS = 86400000;

  // Pipelines and reports share the picker's shape; only names differ.
  var KINDS = {
    pipelines: {
      flag: 'invoke', invokeId: 'perm-pipeline-invoke', createId: 'perm-pipeline-create', manageId: 'perm-pipeline-manage',
      picker: 'pipeline-scope-picker', scope: 'pipeline-scope', list: 'pipeline-specific-list', cb: 'pipeline-id-cb',
      empty: 'No pipelines found.', refused: 'Please select at least one pipeline, or choose All pipelines.'
    },
    reports: {
      flag: 'execute', invokeId: 'perm-report-execute', createId: 'perm-report-create', manageId: 'perm-report-manage',
      picker: 'report-scope-picker', scope: 'report-scope', list: 'report-specific-list', cb: 'report-id-cb',
      empty: 'No reports found.', refused: 'Please select at least one report, or choose All reports.'
    }
  };

  var esc = VelkUtils.escapeHtml;
  var listenersInstalled = false;
  var noticeSeq = 0;
  // The turns of every Applications manager: an open form outlives the
  // manager that drew it when the header's refresh makes the next one.
  var AREA = VelkUtils.turns();

  function $(id) {
    return document.getElementById(id);
  }

  function current() {
    return window.applicationsManager || null;
  }

  var errorText = VelkUtils.errorText;

  function busy(button, on, label) {
    if (!button) return;
    button.disabled = on;
    button.textContent = label;
  }

  function fieldText(id) {
    var el = $(id);
    return String((el && el.value) || '').trim();
  }

  function checked(id) {
    var el = $(id);
    return !!(el && el.checked);
  }

  function radioValue(name) {
    var radios = document.getElementsByName(name);
    for (var i = 0; i < radios.length; i++) if (radios[i].checked) return radios[i].value;
    return null;
  }

  function show(id, shown) {
    var el = $(id);
    if (el) el.classList.toggle('hidden', !shown);
  }

  // The ticked operations of `scope`'s checkboxes of class `cls`, in OPS order.
  function tickedOps(scope, cls) {
    var boxes = scope.getElementsByClassName(cls);
    return OPS.map(function (op) { return op[0]; }).filter(function (op) {
      for (var i = 0; i < boxes.length; i++) if (boxes[i].dataset.op === op && boxes[i].checked) return true;
      return false;
    });
  }

  function tickedValues(container, cls) {
    if (!container) return [];
    var out = [];
    var boxes = container.getElementsByClassName(cls);
    for (var i = 0; i < boxes.length; i++) if (boxes[i].checked) out.push(boxes[i].value);
    return out;
  }

  // The element of class `cls` whose data-app-id is `appId` (compared, not
  // put into a selector).
  function byAppId(cls, appId) {
    var els = document.getElementsByClassName(cls);
    for (var i = 0; i < els.length; i++) if (els[i].dataset.appId === String(appId)) return els[i];
    return null;
  }

  function check(cls, label, on, extra) {
    return '<label class="app-check"><input type="checkbox" class="' + cls + '"' + (extra || '') +
      (on ? ' checked' : '') + '> ' + esc(label) + '</label>';
  }

  function opBoxes(cls, ops) {
    ops = listed(ops);
    return '<div class="app-ops">' + OPS.map(function (op) {
      return check(cls, op[1], ops.indexOf(op[0]) !== -1, ' data-op="' + op[0] + '"');
    }).join('') + '</div>';
  }

  function idCheck(id, label, on) {
    return '<label class="app-check"><input type="checkbox" id="' + id + '"' + (on ? ' checked' : '') + '> ' +
      esc(label) + '</label>';
  }

  function typeLabel(type) {
    if (type === 'webhook') return 'Webhook';
    if (type === 'api_key') return 'API Key';
    return 'OAuth2';
  }

  var listed = VelkUtils.asList;

  function pipelineEntry(p) {
    return { id: p.pipeline_id || p.id, name: p.pipeline_name || p.name };
  }

  function reportEntry(r) {
    return { id: r.report_id || r.id, name: r.report_name || r.name };
  }

  class ApplicationsManager {
    constructor(api) {
      this.api = api;
      this.applications = [];
      this.bridges = [];
      this.pipelines = [];
      this.reports = [];
      this.listenersSetup = false;
      this._lastLoaded = 0;
      this._cacheTTL = 300000;
      this._loadError = null;
      // Loads and form openings take turns: only the newest one is drawn,
      // and a save closes only the form it was typed into.
      var self = this;
      this._turns = AREA.owned(function () { return current() === self; });
      // Stored pipeline and report ids the builder lists do not offer.
      this._extraIds = { pipelines: [], reports: [] };
      this._notices = [];
      this._running = {};
    }

    esc(value) {
      return esc(value);
    }

    async init() {
      if (this._lastLoaded && Date.now() - this._lastLoaded < this._cacheTTL) return;
      var loading = this.loadApplications();
      var turn = this._turns.latest('load');
      var loaded = await loading;
      // A newer load (Refresh pressed again) draws its own answer.
      if (!turn.current()) return;
      this.setupEventListeners();
      // A form left open by the manager the header's refresh replaced gets
      // this one's lists, so its add and pick controls keep working.
      if ($('register-app-form') && !this._listsLoaded) this._adoptForm();
      this.renderList();
      // A failed load is tried again on the next visit.
      if (loaded) this._lastLoaded = Date.now();
    }

    invalidate() {
      this._lastLoaded = 0;
    }

    reset() {
      this._turns.reset();
      this._notices = [];
    }

    async _adoptForm() {
      var turn = this._turns.latest('form');
      var lists = await this.loadBridgesAndPipelines();
      if (!turn.current() || this._listsLoaded) return;
      this._takeLists(lists);
    }

    _takeLists(lists) {
      this.bridges = lists.bridges;
      this.pipelines = lists.pipelines;
      this.reports = lists.reports;
      this._listsLoaded = true;
    }

    _reload() {
      this.invalidate();
      return this.init();
    }

    // ---- the list --------------------------------------------------------

    // Every redraw of the list area goes through here so the live notices
    // come back on top.
    _setList(html) {
      var list = $('applications-list');
      if (!list || !this._turns.alive()) return;
      list.innerHTML = html;
      this._drawNotices();
    }

    async loadApplications() {
      if (!$('applications-list') || !this._turns.alive()) return false;
      var turn = this._turns.next('load');
      this._setList('<p class="text-muted">Loading applications...</p>');
      try {
        var data = await this.api.request('/api/admin/applications');
        if (!turn.current()) return false;
        this.applications = VelkUtils.listFrom(data && data.applications);
        this._loadError = null;
        return true;
      } catch (e) {
        if (!turn.current()) return false;
        this.applications = [];
        this._loadError = errorText(e);
        return false;
      }
    }

    renderList() {
      if (this._loadError !== null) {
        this._setList('<p class="error-message">Failed to load applications: ' + esc(this._loadError) + '</p>');
        return;
      }
      if (this.applications.length === 0) {
        this._setList('<p class="text-muted">No applications registered. Click &quot;Register Application&quot; to get started.</p>');
        return;
      }
      var self = this;
      this._setList(this.applications.map(function (app) { return self._renderItem(app); }).join(''));
    }

    _renderItem(app) {
      var type = typeLabel(app.auth_type);
      var active = app.enabled === true && !app.revoked_at;
      var id = esc(app.id);
      var meta = (app.description ? esc(app.description) + ' \u2014 ' : '') +
        '<span class="app-chip app-chip-' + (type === 'API Key' ? 'api-key' : type.toLowerCase()) + '">' + type + '</span> ' +
        '<span class="app-chip ' + (active ? 'app-chip-active">Active' : 'app-chip-revoked">Revoked') + '</span> ' +
        'Last used: ' + (app.last_used_at ? esc(this.formatDate(app.last_used_at)) : 'Never') +
        ' \u00B7 Created: ' + esc(this.formatDate(app.created_at)) + ' by ' + esc(app.created_by || 'unknown');
      var name = ' data-app-id="' + id + '" data-app-name="' + esc(app.name) + '"';
      return '<div class="list-item app-item">' +
        '<div class="list-item-content">' +
        '<div class="list-item-title">' + esc(app.name) + '</div>' +
        '<div class="list-item-meta app-meta">' + meta + '</div>' +
        '<div class="list-item-meta app-perms">' + esc(this.summarizePermissions(app.permissions)) + '</div>' +
        '<div class="list-item-meta app-controls">' + this.formatControls(app) + '</div>' +
        '</div>' +
        '<div class="list-item-actions app-actions" data-app-id="' + id + '">' +
        '<button type="button" class="btn-secondary btn-sm app-edit-btn" data-app-id="' + id + '">Edit</button>' +
        '<button type="button" class="btn-secondary btn-sm app-rotate-btn" data-app-id="' + id + '">Rotate Secret</button>' +
        (active
          ? '<button type="button" class="btn-secondary btn-sm app-revoke-btn"' + name + '>Revoke</button>'
          : '<button type="button" class="btn-primary btn-sm app-enable-btn" data-app-id="' + id + '">Enable</button>') +
        '<button type="button" class="btn-danger btn-sm app-delete-btn"' + name + '>Delete</button>' +
        '</div></div>';
    }

    // The allowlist, rate and expiry line, as HTML.
    formatControls(app, now) {
      var ips = Array.isArray(app.allowed_ips) ? 'IPs: ' + app.allowed_ips.length + ' allowed' : 'IPs: Any';
      var limits = app.rate_limits;
      var rate = limits && typeof limits === 'object'
        ? 'Rate: ' + (limits.per_minute === undefined || limits.per_minute === null ? '?' : esc(limits.per_minute)) + '/min'
        : 'Rate: Default';
      return ips + ' \u00B7 ' + rate + ' \u00B7 ' + this.formatExpiry(app.secret_expires_at, now);
    }

    summarizePermissions(perms) {
      perms = perms || {};
      var parts = [];
      var bridges = perms.bridges && typeof perms.bridges === 'object' ? Object.keys(perms.bridges) : [];
      if (bridges.length) parts.push('Bridges: ' + bridges.join(', '));
      var scoped = function (group, flag, noun) {
        if (!group || group[flag] === undefined || group[flag] === null) return;
        var ids = group[flag];
        if (Array.isArray(ids) && ids.indexOf('*') !== -1) parts.push(noun + ': All');
        else parts.push(noun + ': ' + (Array.isArray(ids) ? ids.length : 0) + ' selected');
      };
      scoped(perms.pipelines, 'invoke', 'Pipelines');
      scoped(perms.reports, 'execute', 'Reports');
      if (perms.manage_bridges) parts.push('Manage Bridges');
      if (perms.ai_chat) parts.push('AI Chat');
      if (perms.assume_execution_roles) parts.push('Assumes Exec Roles');
      return parts.length ? parts.join(' \u00B7 ') : 'No permissions configured';
    }

    formatDate(value) {
      if (!value) return 'N/A';
      var date = new Date(value);
      if (isNaN(date.getTime())) return String(value);
      return date.toLocaleDateString(undefined, { year: 'numeric', month: 'short', day: 'numeric' });
    }

    // HTML. A secret whose expiry is not in the future has expired, also
    // within its last day.
    formatExpiry(expiresAt, now) {
      var at = expiresAt ? new Date(expiresAt).getTime() : NaN;
      if (isNaN(at)) return '<span class="app-expiry">Secret expiry: Unknown</span>';
      var left = at - (now === undefined ? Date.now() : now);
      var date = esc(this.formatDate(expiresAt));
      if (left <= 0) return '<span class="app-expiry app-expired">Secret expired ' + date + '</span>';
      var days = Math.ceil(left / DAY_MS);
      if (days < 30) return '<span class="app-expiry app-expiring">Secret expires ' + date + ' (' + days + 'd)</span>';
      return '<span class="app-expiry">Secret expires: ' + date + '</span>';
    }

    // ---- notices ---------------------------------------------------------

    showNotice(message, type) {
      var notice = { id: ++noticeSeq, message: String(message), error: type === 'error' };
      this._notices.unshift(notice);
      this._drawNotices();
      var self = this;
      setTimeout(function () {
        self._notices = self._notices.filter(function (n) { return n !== notice; });
        self._drawNotices();
      }, notice.error ? 6000 : 3000);
    }

    _drawNotices() {
      // A manager the shell has replaced no longer draws into the area.
      if (window.applicationsManager !== this) return;
      var list = $('applications-list');
      if (!list) return;
      var old = list.querySelectorAll('.app-notice');
      for (var i = 0; i < old.length; i++) old[i].remove();
      for (var j = this._notices.length - 1; j >= 0; j--) {
        var el = document.createElement('div');
        el.className = 'app-notice ' + (this._notices[j].error ? 'error-message' : 'success-message');
        el.textContent = this._notices[j].message;
        list.insertBefore(el, list.firstChild);
      }
    }

    // ---- the forms -------------------------------------------------------

    async loadBridgesAndPipelines() {
      var api = this.api;
      var get = function (path) {
        return api.request(path).catch(function () { return null; });
      };
      var answers = await Promise.all([get('/api/bridges/status'), get('/api/pipelines'), get('/api/reports')]);
      return {
        bridges: VelkUtils.listFrom(answers[0] && answers[0].bridges).map(function (b) { return b.system + '.' + b.name; }),
        pipelines: VelkUtils.listFrom(answers[1] && answers[1].pipelines).map(pipelineEntry),
        reports: VelkUtils.listFrom(answers[2] && answers[2].reports).map(reportEntry)
      };
    }

    // Loads the builder lists for a form opening; null when a newer opening
    // (or Cancel) came first.
    async _openForm() {
      var turn = this._turns.next('form');
      var lists = await this.loadBridgesAndPipelines();
      if (!turn.current()) return null;
      this._takeLists(lists);
      this._extraIds = { pipelines: [], reports: [] };
      return lists;
    }

    async showRegisterForm() {
      if (!(await this._openForm())) return;
      var container = $('register-app-form-container');
      if (!container) return;
      show('register-app-section', true);
      container.innerHTML = '<form id="register-app-form" class="app-form">' +
        '<div class="form-group"><label>Authentication Type</label><div class="app-radio-row">' +
        '<label class="app-check"><input type="radio" name="auth-type" value="oauth2" checked> OAuth2 (Azure AD)</label>' +
        '<label class="app-check"><input type="radio" name="auth-type" value="api_key"> API Key</label>' +
        '<label class="app-check"><input type="radio" name="auth-type" value="webhook"> Webhook</label>' +
        '</div><p id="auth-type-help" class="help-text">' + esc(AUTH_HELP.oauth2) + '</p></div>' +
        '<div id="webhook-pipeline-picker" class="form-group hidden"><label>Target Pipeline(s)</label>' +
        '<p class="help-text">Select the pipeline(s) this webhook will trigger. A single POST will fan out to all selected pipelines.</p>' +
        '<div id="webhook-pipeline-checkboxes" class="app-scroll-list"></div></div>' +
        '<div class="form-group"><label for="app-name">Application Name</label>' +
        '<input type="text" id="app-name" required placeholder="My Application">' +
        '<p class="help-text">A short name that identifies the application, e.g. ETL-Service or MCP-Claude.</p></div>' +
        '<div class="form-group"><label for="app-description">Description</label>' +
        '<input type="text" id="app-description" placeholder="Optional description"></div>' +
        this._permissionSections({}, false) +
        this._controlsSection({}) +
        '<button type="submit" id="register-app-submit" class="btn-primary">Register Application</button>' +
        '</form>';
      var name = $('app-name');
      if (name) name.focus();
    }

    async showEditForm(appId) {
      var app = this._find(appId);
      if (!app) return;
      if (!(await this._openForm())) return;
      var container = $('register-app-form-container');
      if (!container) return;
      var perms = app.permissions || {};
      show('register-app-section', true);
      container.innerHTML = '<form id="register-app-form" class="app-form" data-edit-id="' + esc(app.id) + '">' +
        '<p class="app-type-line">Type: <strong>' + typeLabel(app.auth_type) + '</strong></p>' +
        '<div class="form-group"><label for="app-name">Application Name</label>' +
        '<input type="text" id="app-name" required placeholder="My Application" value="' + esc(app.name) + '"></div>' +
        '<div class="form-group"><label for="app-description">Description</label>' +
        '<input type="text" id="app-description" placeholder="Optional description" value="' + esc(app.description || '') + '"></div>' +
        this._permissionSections(perms, true) +
        this._controlsSection(app) +
        '<button type="submit" id="register-app-submit" class="btn-primary">Update Application</button>' +
        '</form>';
      var self = this;
      var bridges = perms.bridges && typeof perms.bridges === 'object' ? perms.bridges : {};
      Object.keys(bridges).forEach(function (key) { self.addBridgePermRow(key, bridges[key]); });
      this._fillPicker('pipelines', perms.pipelines);
      this._fillPicker('reports', perms.reports);
      this._updateAssumeWarning();
      var section = $('register-app-section');
      if (section && typeof section.scrollIntoView === 'function') section.scrollIntoView({ block: 'start' });
    }

    _permissionSections(perms, editing) {
      var other = perms || {};
      return '<div id="bridge-perms-section" class="app-perm-section"><h4>Bridge Permissions</h4>' +
        (editing ? '' : '<p class="help-text">Select which bridges and operations this application can access.</p>') +
        '<div id="bridge-perms-list"></div>' +
        '<button type="button" id="add-bridge-perm-btn" class="btn-secondary btn-sm">+ Add Bridge</button></div>' +
        this._scopedSection('pipelines', 'pipeline-perms-section', 'Pipeline Permissions',
          ['Can invoke pipelines', 'Can create pipelines', 'Can manage pipelines'], ['All pipelines', 'Specific pipelines'], other.pipelines) +
        this._scopedSection('reports', 'report-perms-section', 'Report Permissions',
          ['Can execute reports', 'Can create reports', 'Can manage reports'], ['All reports', 'Specific reports'], other.reports) +
        '<div id="other-perms-section" class="app-perm-section"><h4>Other Permissions</h4>' +
        idCheck('perm-manage-bridges', 'Can manage bridges (create/delete connections)', other.manage_bridges) +
        idCheck('perm-ai-chat', 'Can use AI chat', other.ai_chat) +
        idCheck('perm-assume-execution-roles', 'Allow app to assume pipeline/report roles', other.assume_execution_roles) +
        '<p class="help-text">' + ASSUME_HELP +
        (editing ? '' : ' The app still needs explicit invoke/execute permission for each pipeline/report.') + '</p>' +
        '<div id="assume-roles-warning" class="app-warning hidden">' + ASSUME_WARNING + '</div></div>';
    }

    _scopedSection(kind, sectionId, heading, labels, scopes, stored) {
      var k = KINDS[kind];
      stored = stored || {};
      return '<div id="' + sectionId + '" class="app-perm-section"><h4>' + heading + '</h4>' +
        idCheck(k.invokeId, labels[0], false) +
        '<div id="' + k.picker + '" class="app-scope-picker hidden">' +
        '<label class="app-check"><input type="radio" name="' + k.scope + '" value="all" checked> ' + scopes[0] + '</label>' +
        '<label class="app-check"><input type="radio" name="' + k.scope + '" value="specific"> ' + scopes[1] + '</label>' +
        '<div id="' + k.list + '" class="app-scroll-list hidden"></div></div>' +
        idCheck(k.createId, labels[1], stored.create) +
        idCheck(k.manageId, labels[2], stored.manage) +
        '</div>';
    }

    // Ticks the invoke/execute flag and its scope from a stored group.
    _fillPicker(kind, stored) {
      var k = KINDS[kind];
      var ids = stored ? stored[k.flag] : undefined;
      // A grant that is not a list grants nothing: reading it as "All" would
      // widen it to ["*"] on the next save.
      if (!Array.isArray(ids)) return;
      $(k.invokeId).checked = true;
      show(k.picker, true);
      var all = ids.indexOf('*') !== -1;
      if (all) {
        this._renderPicker(kind, []);
        return;
      }
      var offered = (kind === 'pipelines' ? this.pipelines : this.reports).map(function (p) { return String(p.id); });
      this._extraIds[kind] = ids.map(String).filter(function (id, i, list) {
        return offered.indexOf(id) === -1 && list.indexOf(id) === i;
      });
      var radios = document.getElementsByName(k.scope);
      for (var i = 0; i < radios.length; i++) radios[i].checked = radios[i].value === 'specific';
      this._renderPicker(kind, ids.map(String));
      show(k.list, true);
    }

    _renderPicker(kind, ids) {
      if (kind === 'pipelines') this._renderPipelinePickerItems(ids);
      else this._renderReportPickerItems(ids);
    }

    _renderPickerItems(kind, items, ids) {
      var k = KINDS[kind];
      var list = $(k.list);
      if (!list) return;
      ids = ids || [];
      var extras = this._extraIds[kind] || [];
      if (!items.length && !extras.length) {
        list.innerHTML = '<p class="text-muted">' + k.empty + '</p>';
        return;
      }
      var html = items.map(function (item) {
        var id = String(item.id);
        return '<label class="app-check"><input type="checkbox" class="' + k.cb + '" value="' + esc(id) + '"' +
          (ids.indexOf(id) !== -1 ? ' checked' : '') + '> ' + esc(item.name || id) +
          ' <span class="text-muted">' + esc(id.slice(0, 8)) + '...</span></label>';
      });
      // Stored ids the list does not offer stay choosable, labelled by id.
      extras.forEach(function (id) {
        html.push(check(k.cb, id, ids.indexOf(id) !== -1, ' value="' + esc(id) + '"'));
      });
      list.innerHTML = html.join('');
    }

    _renderPipelinePickerItems(ids) {
      this._renderPickerItems('pipelines', this.pipelines, ids);
    }

    _renderReportPickerItems(ids) {
      this._renderPickerItems('reports', this.reports, ids);
    }

    _populateWebhookPipelineDropdown() {
      var list = $('webhook-pipeline-checkboxes');
      if (!list) return;
      if (!this.pipelines.length) {
        list.innerHTML = '<p class="text-muted">No pipelines found.</p>';
        return;
      }
      list.innerHTML = this.pipelines.map(function (p) {
        return check('webhook-pipeline-cb', p.name || p.id, false, ' value="' + esc(p.id) + '"');
      }).join('');
    }

    _controlsSection(app) {
      var ips = '';
      if (Array.isArray(app.allowed_ips)) {
        // An empty stored list allows no address; "" would send null (any).
        ips = app.allowed_ips.length ? app.allowed_ips.join(', ') : ',';
      }
      var limits = app.rate_limits || {};
      var rate = function (v) { return v === undefined || v === null ? '' : esc(v); };
      return '<div id="security-controls-section" class="app-perm-section"><h4>Security Controls</h4>' +
        '<div class="form-group"><label for="app-allowed-ips">IP Allowlist</label>' +
        '<input type="text" id="app-allowed-ips" placeholder="203.0.113.0/24, 192.0.2.1" value="' + esc(ips) + '">' +
        '<p class="help-text">Comma-separated IPs or CIDR ranges. Leave empty to allow all IPs.</p></div>' +
        '<div class="app-rate-row">' +
        '<div class="form-group"><label for="app-rate-per-minute">Rate Limit (per minute)</label>' +
        '<input type="number" id="app-rate-per-minute" min="1" placeholder="60" value="' + rate(limits.per_minute) + '"></div>' +
        '<div class="form-group"><label for="app-rate-per-hour">Rate Limit (per hour)</label>' +
        '<input type="number" id="app-rate-per-hour" min="1" placeholder="300" value="' + rate(limits.per_hour) + '"></div>' +
        '</div></div>';
    }

    addBridgePermRow(key, perm) {
      var list = $('bridge-perms-list');
      if (!list) return;
      perm = perm || {};
      var keys = this.bridges.slice();
      // A stored bridge the list lacks (its lookup failed, or it is gone)
      // stays chosen rather than being dropped on update.
      if (key && keys.indexOf(key) === -1) keys.push(key);
      var row = document.createElement('div');
      row.className = 'bridge-perm-row';
      var collections = perm.collections && typeof perm.collections === 'object' ? perm.collections : {};
      var hasTables = Object.keys(collections).length > 0;
      row.innerHTML = '<div class="app-bridge-head"><select class="bridge-select"><option value="">Select a bridge...</option>' +
        keys.map(function (k) {
          return '<option value="' + esc(k) + '"' + (k === key ? ' selected' : '') + '>' + esc(k) + '</option>';
        }).join('') + '</select>' +
        '<button type="button" class="btn-secondary btn-sm remove-bridge-perm-btn">Remove</button></div>' +
        opBoxes('bridge-op-cb', perm.operations) +
        '<details class="app-tables"' + (hasTables ? ' open' : '') + '><summary>Restrict to specific tables (optional)</summary>' +
        '<div class="collection-rows">' + this.renderCollectionRows(collections) + '</div>' +
        '<button type="button" class="btn-secondary btn-sm add-collection-btn">+ Add Table</button></details>';
      list.appendChild(row);
      return row;
    }

    renderCollectionRows(collections) {
      var self = this;
      return Object.keys(collections || {}).map(function (name) {
        return self._collectionRow(name, collections[name]);
      }).join('');
    }

    _collectionRow(name, ops) {
      return '<div class="collection-row"><input type="text" class="collection-name-input" placeholder="table_name" value="' +
        esc(name || '') + '">' + opBoxes('col-op-cb', ops) +
        '<button type="button" class="btn-secondary btn-sm remove-collection-btn">X</button></div>';
    }

    addCollectionRow(bridgeRow) {
      var rows = bridgeRow && bridgeRow.querySelector('.collection-rows');
      if (rows) rows.insertAdjacentHTML('beforeend', this._collectionRow('', []));
    }

    // From the form alone. Throws with the user's text when a "Specific"
    // scope has nothing ticked (sending ["*"] would grant everything).
    collectPermissions() {
      var permissions = { bridges: {} };
      var list = $('bridge-perms-list');
      var rows = list ? list.getElementsByClassName('bridge-perm-row') : [];
      for (var i = 0; i < rows.length; i++) {
        var select = rows[i].querySelector('.bridge-select');
        var key = select ? select.value : '';
        if (!key) continue;
        var entry = { operations: tickedOps(rows[i], 'bridge-op-cb') };
        var tables = {};
        var any = false;
        var tableRows = rows[i].getElementsByClassName('collection-row');
        for (var j = 0; j < tableRows.length; j++) {
          var input = tableRows[j].querySelector('.collection-name-input');
          var name = input ? input.value.trim() : '';
          var ops = tickedOps(tableRows[j], 'col-op-cb');
          if (name && ops.length) {
            tables[name] = ops;
            any = true;
          }
        }
        if (any) entry.collections = tables;
        permissions.bridges[key] = entry;
      }
      Object.keys(KINDS).forEach(function (kind) {
        var k = KINDS[kind];
        var invoke = checked(k.invokeId), create = checked(k.createId), manage = checked(k.manageId);
        if (!invoke && !create && !manage) return;
        var group = {};
        if (invoke) {
          if (radioValue(k.scope) === 'specific') {
            var ids = tickedValues($(k.list), k.cb);
            if (!ids.length) throw new Error(k.refused);
            group[k.flag] = ids;
          } else {
            group[k.flag] = ['*'];
          }
        }
        if (create) group.create = true;
        if (manage) group.manage = true;
        permissions[kind] = group;
      });
      if (checked('perm-manage-bridges')) permissions.manage_bridges = true;
      if (checked('perm-ai-chat')) permissions.ai_chat = true;
      if (checked('perm-assume-execution-roles')) permissions.assume_execution_roles = true;
      return permissions;
    }

    collectSecurityControls() {
      var ipsField = $('app-allowed-ips');
      var text = ipsField ? ipsField.value.trim() : '';
      var allowed = text === '' ? null : text.split(',').map(function (s) { return s.trim(); }).filter(Boolean);
      var limits = {};
      var any = false;
      [['per_minute', 'app-rate-per-minute'], ['per_hour', 'app-rate-per-hour']].forEach(function (pair) {
        var field = $(pair[1]);
        var n = field ? parseInt(field.value, 10) : NaN;
        if (n > 0) {
          limits[pair[0]] = n;
          any = true;
        }
      });
      return { allowed_ips: allowed, rate_limits: any ? limits : null };
    }

    // The follow-the-choice rules of the form, from its change listener.
    _formChanged(target) {
      if (target.name === 'auth-type') {
        var type = radioValue('auth-type') || 'oauth2';
        var help = $('auth-type-help');
        if (help) help.textContent = AUTH_HELP[type] || AUTH_HELP.oauth2;
        var webhook = type === 'webhook';
        show('webhook-pipeline-picker', webhook);
        PERM_SECTIONS.forEach(function (id) { show(id, !webhook); });
        if (webhook) this._populateWebhookPipelineDropdown();
        return;
      }
      var self = this;
      Object.keys(KINDS).forEach(function (kind) {
        var k = KINDS[kind];
        if (target.id === k.invokeId) {
          show(k.picker, target.checked);
          if (target.checked) self._renderPicker(kind, []);
        } else if (target.name === k.scope) {
          show(k.list, radioValue(k.scope) === 'specific');
        }
      });
      this._updateAssumeWarning();
    }

    _updateAssumeWarning() {
      show('assume-roles-warning', checked('perm-assume-execution-roles') &&
        (checked('perm-pipeline-create') || checked('perm-report-create')));
    }

    hideRegisterForm() {
      // A form still loading its lists is not drawn after Cancel.
      this._turns.end('form');
      show('register-app-section', false);
      var container = $('register-app-form-container');
      if (container) container.innerHTML = '';
    }

    _find(appId) {
      for (var i = 0; i < this.applications.length; i++) {
        if (String(this.applications[i].id) === String(appId)) return this.applications[i];
      }
      return null;
    }

    _formError(message) {
      var form = $('register-app-form');
      if (!form) return;
      var line = form.parentNode.querySelector('.app-error');
      if (!line) {
        line = document.createElement('p');
        line.className = 'app-error error';
        form.parentNode.insertBefore(line, form.nextSibling);
      }
      line.textContent = message;
    }

    _permissionsOrAlert() {
      try {
        return this.collectPermissions();
      } catch (e) {
        window.alert(errorText(e));
        return null;
      }
    }

    async registerApplication() {
      var name = fieldText('app-name');
      if (!name) return;
      var description = fieldText('app-description');
      var type = radioValue('auth-type') || 'oauth2';
      var permissions;
      if (type === 'webhook') {
        var ids = tickedValues($('webhook-pipeline-checkboxes'), 'webhook-pipeline-cb');
        if (!ids.length) {
          window.alert('Please select at least one target pipeline for the webhook.');
          return;
        }
        permissions = { pipelines: { invoke: ids } };
      } else {
        permissions = this._permissionsOrAlert();
        if (!permissions) return;
      }
      var controls = this.collectSecurityControls();
      var button = $('register-app-submit');
      // The save ends in its sign-in, through whichever manager holds the
      // area by then, and closes only the form it was typed into.
      var done = VelkUtils.signIn();
      var own = this._turns.latest('form');
      busy(button, true, 'Registering...');
      try {
        var result = await this.api.request('/api/admin/applications', {
          method: 'POST',
          body: JSON.stringify({
            name: name, description: description, permissions: permissions,
            allowed_ips: controls.allowed_ips, rate_limits: controls.rate_limits, auth_type: type
          })
        });
        if (!done.current()) return;
        if (own.open()) this.hideRegisterForm();
        result = result || {};
        // Shown once, so shown whatever form is open now.
        this.showCredentialsModal(result.auth_type ? result : Object.assign({ auth_type: type }, result));
        var m = current();
        if (m) await m._reload();
      } catch (e) {
        if (own.open()) this._formError(errorText(e));
      } finally {
        busy(button, false, 'Register Application');
      }
    }

    async updateApplication(appId) {
      var name = fieldText('app-name');
      if (!name) return;
      var description = fieldText('app-description');
      var permissions = this._permissionsOrAlert();
      if (!permissions) return;
      var controls = this.collectSecurityControls();
      var button = $('register-app-submit');
      var done = VelkUtils.signIn();
      var own = this._turns.latest('form');
      busy(button, true, 'Updating...');
      var m;
      try {
        await this.api.request('/api/admin/applications/' + VelkUtils.pathSegment(appId), {
          method: 'PUT',
          body: JSON.stringify({
            name: name, description: description, permissions: permissions,
            allowed_ips: controls.allowed_ips, rate_limits: controls.rate_limits
          })
        });
        if (!done.current()) return;
        if (own.open()) this.hideRegisterForm();
        m = current();
        if (m) {
          m.showNotice('Updated application "' + name + '"');
          await m._reload();
        }
      } catch (e) {
        m = done.holder(current);
        if (m) m.showNotice('Failed to update: ' + errorText(e), 'error');
      } finally {
        busy(button, false, 'Update Application');
      }
    }

    // ---- credentials -----------------------------------------------------

    showCredentialsModal(result) {
      result = result || {};
      var modal = $('app-credentials-modal');
      if (!modal) {
        modal = document.createElement('div');
        modal.id = 'app-credentials-modal';
        modal.className = 'modal hidden';
        document.body.appendChild(modal);
      }
      var values = {};
      var example;
      var body;
      var row = function (label, id, secret) {
        return '<div class="form-group"><label for="' + id + '">' + label + '</label><div class="app-cred-row">' +
          '<input type="' + (secret ? 'password' : 'text') + '" id="' + id + '" class="app-cred-input" readonly>' +
          (secret ? '<button type="button" class="btn-secondary btn-sm toggle-secret-btn" data-target="' + id + '">Show</button>' : '') +
          '<button type="button" class="btn-secondary btn-sm copy-cred-btn" data-target="' + id + '">Copy</button></div></div>';
      };
      var title;
      var warning;
      if (result.auth_type === 'webhook') {
        title = 'Webhook Created';
        warning = 'The webhook URL will NOT be shown again. Copy it now.';
        var url = (Config.getBaseUrl() || '') + '/api/webhooks/' + (result.webhook_token || '');
        values['cred-webhook-url'] = url;
        var ids = Array.isArray(result.webhook_pipeline_ids) ? result.webhook_pipeline_ids : [result.webhook_pipeline_id];
        ids = ids.filter(function (id) { return id !== undefined && id !== null && id !== ''; });
        body = '<div class="form-group"><label for="cred-webhook-url">Webhook URL</label>' +
          '<p class="help-text">Paste this URL into the external service (for example Zapier or a GitHub webhook). ' +
          'The service will POST to it to trigger the pipeline.</p><div class="app-cred-row">' +
          '<input type="text" id="cred-webhook-url" class="app-cred-input app-mono" readonly>' +
          '<button type="button" class="btn-secondary btn-sm copy-cred-btn" data-target="cred-webhook-url">Copy URL</button></div></div>' +
          '<div class="app-info">Pipeline(s): ' + esc(ids.join(', ')) +
          '<br>Method: POST (any JSON body is passed as webhook_body to the pipeline)</div>';
        example = ['Example: Trigger with curl',
          'curl -X POST "' + url + '" \\\n  -H "Content-Type: application/json" \\\n  -d \'{"row_id": 123, "event": "updated"}\''];
      } else if (result.auth_type === 'api_key') {
        title = 'API Key Created';
        warning = 'The API key will NOT be shown again. Copy it now.';
        values['cred-api-key'] = result.api_key || '';
        body = row('API Key', 'cred-api-key', true) +
          '<div class="app-info">Usage: Authorization: Bearer ' + esc(result.api_key_prefix || '') + '...</div>';
        example = ['Example: Make a request with curl',
          'curl -H "Authorization: Bearer YOUR_API_KEY" \\\n  https://your-tessmar-server/api/health'];
      } else {
        title = 'Application Credentials';
        warning = 'The client secret will NOT be shown again. Copy it now.';
        values['cred-client-id'] = result.client_id || '';
        values['cred-client-secret'] = result.client_secret || '';
        values['cred-token-endpoint'] = result.token_endpoint || '';
        values['cred-scope'] = result.scope || '';
        body = row('Client ID', 'cred-client-id') + row('Client Secret', 'cred-client-secret', true) +
          row('Token Endpoint', 'cred-token-endpoint') + row('Scope', 'cred-scope');
        example = ['Example: Get a token with curl',
          'curl -X POST "' + (result.token_endpoint || '') + '" \\\n  -d "client_id=' + (result.client_id || '') +
          '" \\\n  -d "client_secret=YOUR_SECRET" \\\n  -d "scope=' + (result.scope || '') +
          '" \\\n  -d "grant_type=client_credentials"'];
      }
      modal.innerHTML = '<div class="modal-content app-cred-content"><div class="modal-header"><h3>' + title + '</h3>' +
        '<button type="button" id="close-credentials-modal" class="modal-close">\u00D7</button></div>' +
        '<div class="app-cred-warning">Warning: ' + warning + '</div>' + body +
        '<details class="app-example"><summary>' + example[0] + '</summary><pre class="app-mono"></pre></details></div>';
      // Credentials go in as values and text, never as markup.
      Object.keys(values).forEach(function (id) { $(id).value = values[id]; });
      modal.querySelector('.app-example pre').textContent = example[1];
      modal.classList.remove('hidden');
    }

    hideCredentialsModal() {
      var modal = $('app-credentials-modal');
      if (!modal) return;
      modal.classList.add('hidden');
      // Nothing of the credential stays in the page.
      modal.innerHTML = '';
    }

    _copy(button) {
      var input = $(button.dataset.target);
      if (!input || !navigator.clipboard || typeof navigator.clipboard.writeText !== 'function') return;
      navigator.clipboard.writeText(input.value).then(function () {
        button.textContent = 'Copied!';
        setTimeout(function () { button.textContent = 'Copy'; }, 1500);
      }, function () { /* the button keeps its label */ });
    }

    _toggleSecret(button) {
      var input = $(button.dataset.target);
      if (!input) return;
      var plain = input.type === 'password';
      input.type = plain ? 'text' : 'password';
      button.textContent = plain ? 'Hide' : 'Show';
    }

    // ---- row actions -----------------------------------------------------

    async rotateSecret(appId) {
      var app = this._find(appId) || {};
      var button = byAppId('app-rotate-btn', appId);
      var done = VelkUtils.signIn();
      var m;
      busy(button, true, 'Rotating...');
      try {
        var result = await this.api.request('/api/admin/applications/' + VelkUtils.pathSegment(appId) + '/rotate-secret',
          { method: 'POST' }) || {};
        if (!done.current()) return;
        if (result.webhook_token) {
          this.showCredentialsModal({ auth_type: 'webhook', webhook_token: result.webhook_token,
            webhook_pipeline_ids: result.webhook_pipeline_ids });
        } else if (result.api_key) {
          this.showCredentialsModal({ auth_type: 'api_key', api_key: result.api_key, api_key_prefix: result.api_key_prefix });
        } else {
          this.showCredentialsModal({ auth_type: 'oauth2', client_id: app.azure_app_id || 'See application details',
            client_secret: result.client_secret, token_endpoint: '', scope: '' });
        }
        m = current();
        if (m) m.showNotice('Secret rotated successfully. Old secret is now invalid.');
      } catch (e) {
        m = done.holder(current);
        if (m) m.showNotice('Failed to rotate secret: ' + errorText(e), 'error');
      } finally {
        busy(button, false, 'Rotate Secret');
      }
    }

    _confirmInline(appId, html) {
      var cell = byAppId('app-actions', appId);
      if (cell) cell.innerHTML = html;
    }

    revokeApplication(appId, name) {
      var id = esc(appId);
      this._confirmInline(appId, '<span class="app-confirm-text">Revoke &quot;' + esc(name) + '&quot;?</span>' +
        '<button type="button" class="btn-danger btn-sm confirm-revoke-yes" data-app-id="' + id + '">Yes, Revoke</button>' +
        '<button type="button" class="btn-secondary btn-sm confirm-revoke-no" data-app-id="' + id + '">Cancel</button>');
    }

    deleteApplication(appId, name) {
      var id = esc(appId);
      this._confirmInline(appId, '<span class="app-confirm-text">Permanently delete &quot;' + esc(name) + '&quot;?</span>' +
        '<button type="button" class="btn-danger btn-sm confirm-delete-yes" data-app-id="' + id + '">Yes, Delete</button>' +
        '<button type="button" class="btn-secondary btn-sm confirm-delete-no" data-app-id="' + id + '">Cancel</button>');
    }

    // One request per action and application at a time: a second press
    // while it runs is ignored. A failure redraws the list when `redraw`.
    async _rowAction(action, appId, button) {
      var key = action.name + ':' + appId;
      if (this._running[key]) return;
      this._running[key] = true;
      if (button) button.disabled = true;
      var done = VelkUtils.signIn();
      var m;
      try {
        await this.api.request('/api/admin/applications/' + VelkUtils.pathSegment(appId) + action.suffix,
          { method: action.method });
      } catch (e) {
        m = done.holder(current);
        if (m) {
          m.showNotice(action.failed + errorText(e), 'error');
          if (action.redraw) m.renderList();
        }
        return;
      } finally {
        delete this._running[key];
        if (button) button.disabled = false;
      }
      m = done.holder(current);
      if (!m) return;
      m.showNotice(action.done);
      await m._reload();
    }

    executeRevoke(appId, button) {
      return this._rowAction({ name: 'revoke', suffix: '/revoke', method: 'POST', redraw: true,
        failed: 'Failed to revoke: ', done: 'Application revoked. Access denied immediately.' }, appId, button);
    }

    enableApplication(appId, button) {
      return this._rowAction({ name: 'enable', suffix: '/enable', method: 'POST', redraw: false,
        failed: 'Failed to enable: ', done: 'Application re-enabled.' }, appId, button);
    }

    executeDelete(appId, button) {
      return this._rowAction({ name: 'delete', suffix: '', method: 'DELETE', redraw: true,
        failed: 'Failed to delete: ', done: 'Application permanently deleted.' }, appId, button);
    }

    setupEventListeners() {
      this.listenersSetup = true;
      if (listenersInstalled) return;
      listenersInstalled = true;
      document.addEventListener('click', onClick);
      document.addEventListener('submit', onSubmit);
      document.addEventListener('change', onChange);
    }
  }

  function inArea(el) {
    return !!(el && el.closest && el.closest('#view-applications, #app-credentials-modal'));
  }

  // The clicked element itself decides: these buttons hold only text.
  function onClick(event) {
    var el = event.target;
    var m = window.applicationsManager;
    if (!m || !inArea(el)) return;
    var has = function (cls) { return el.classList.contains(cls); };
    var id = el.dataset.appId;
    if (el.id === 'register-app-btn') m.showRegisterForm();
    else if (el.id === 'cancel-register-btn') m.hideRegisterForm();
    else if (el.id === 'refresh-apps-btn') m._reload();
    else if (el.id === 'add-bridge-perm-btn') m.addBridgePermRow();
    else if (has('remove-bridge-perm-btn')) el.closest('.bridge-perm-row').remove();
    else if (has('add-collection-btn')) m.addCollectionRow(el.closest('.bridge-perm-row'));
    else if (has('remove-collection-btn')) el.closest('.collection-row').remove();
    else if (has('app-edit-btn')) m.showEditForm(id);
    else if (has('app-rotate-btn')) m.rotateSecret(id);
    else if (has('app-revoke-btn')) m.revokeApplication(id, el.dataset.appName);
    else if (has('confirm-revoke-yes')) m.executeRevoke(id, el);
    else if (has('confirm-revoke-no')) m.renderList();
    else if (has('app-enable-btn')) m.enableApplication(id, el);
    else if (has('app-delete-btn')) m.deleteApplication(id, el.dataset.appName);
    else if (has('confirm-delete-yes')) m.executeDelete(id, el);
    else if (has('confirm-delete-no')) m.renderList();
    else if (el.id === 'close-credentials-modal') m.hideCredentialsModal();
    else if (has('copy-cred-btn')) m._copy(el);
    else if (has('toggle-secret-btn')) m._toggleSecret(el);
  }

  function onSubmit(event) {
    var form = event.target;
    if (!form || form.id !== 'register-app-form') return;
    event.preventDefault();
    var m = window.applicationsManager;
    if (!m) return;
    if (form.dataset.editId !== undefined) m.updateApplication(form.dataset.editId);
    else m.registerApplication();
  }

  function onChange(event) {
    var el = event.target;
    var m = window.applicationsManager;
    if (!m || !el || !el.closest || !el.closest('#register-app-form')) return;
    m._formChanged(el);
  }

  window.ApplicationsManager = ApplicationsManager;
})();
