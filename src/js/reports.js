// The Reports page: the list of stored reports, running one with its
// parameters, and (for administrators) creating, editing and deleting.
(function () {
  'use strict';

  var esc = function (value) { return VelkUtils.escapeHtml(value); };

  function $(id) {
    return document.getElementById(id);
  }

  var errorText = VelkUtils.errorText;

  var asList = VelkUtils.asList;
  // Objects inside results are shown as their JSON text.
  var cellText = VelkUtils.valueText;

  function present(value) {
    return value !== null && value !== undefined && value !== '';
  }

  function parseJson(text, prefix) {
    try {
      return { value: JSON.parse(text) };
    } catch (e) {
      return { error: prefix + e.message };
    }
  }

  function setHidden(el, hidden) {
    if (el) el.classList.toggle('hidden', hidden);
  }

  function listCard() {
    var list = $('reports-list');
    return list ? list.closest('.card') : null;
  }

  var AGGREGATIONS = [['sum', 'Sum'], ['avg', 'Average'], ['min', 'Minimum'], ['max', 'Maximum'], ['count', 'Count']];

  var listenersSetup = false;
  // The turns of every Reports manager: an open form outlives the manager
  // that drew it when the header's refresh makes the next one.
  var AREA = VelkUtils.turns();

  function current() {
    return window.reportsManager || null;
  }

  // Installed once for the page; every action goes to the current manager.
  function setupListeners() {
    if (listenersSetup) return;
    listenersSetup = true;
    document.addEventListener('click', function (event) {
      var target = event.target;
      if (!target || typeof target.closest !== 'function') return;
      var m = current();
      if (!m) return;
      if (target.closest('#refresh-reports-btn')) {
        m.invalidate();
        m.init();
        return;
      }
      if (target.closest('#create-report-btn')) return void m.showCreateForm();
      if (target.closest('#cancel-create-btn')) return void m.cancelCreate();
      if (target.closest('#cancel-execute-btn')) return void m.cancelExecute();
      var item = target.closest('#reports-list button[data-report-id]');
      if (item) {
        var id = item.getAttribute('data-report-id');
        if (item.classList.contains('execute-report-btn')) m.showExecuteForm(id);
        else if (item.classList.contains('edit-report-btn')) m.showEditForm(id);
        else if (item.classList.contains('delete-report-btn')) m.deleteReport(id);
        return;
      }
      var modal = target.closest('#edit-report-modal');
      if (modal) {
        if (target.closest('.edit-report-cancel')) m.closeEditForm();
        else if (target.closest('.edit-report-save')) m.saveEdit(modal);
      }
    });
    document.addEventListener('submit', function (event) {
      var form = event.target;
      if (!form || !form.classList) return;
      var isRun = form.classList.contains('report-exec-form');
      var isCreate = form.classList.contains('report-create-form');
      if (!isRun && !isCreate) return;
      event.preventDefault();
      var m = current();
      if (!m) return;
      if (isRun) m.executeReport(event);
      else m.createReport(event);
    });
  }

  class ReportsManager {
    constructor(api) {
      this.api = api;
      this.reports = [];
      this.userRoles = [];
      this.currentReport = null;
      this.listenersSetup = false;
      this._lastLoaded = 0;
      this._cacheTTL = 300000;
      // Each load and each opened execute or create form takes a turn; an
      // answer for an older one is not drawn.
      var self = this;
      this._turns = AREA.owned(function () { return self._live(); });
    }

    reset() {
      this._turns.reset();
      this.currentReport = null;
    }

    // A manager replaced by the page's cache flush no longer draws.
    _live() {
      return window.reportsManager === this;
    }

    async init() {
      if (this._lastLoaded && Date.now() - this._lastLoaded < this._cacheTTL) return;
      setupListeners();
      this.listenersSetup = true;
      var load = this._turns.next('load');
      await this.loadUserRoles();
      if (!load.current()) return;
      // A non-administrator loses the create button even when the list fails.
      if (!this.isAdmin()) this.showCreateButton();
      var loaded = await this.loadReports();
      if (!loaded || !load.current()) return;
      this.renderReportsList();
      this.showCreateButton();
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

    // True once the list is in; a failure is drawn in the list and kept.
    async loadReports() {
      var list = $('reports-list');
      if (list) list.innerHTML = VelkUtils.skeleton(3);
      var load = this._turns.latest('load');
      try {
        var data = await this.api.request('/api/reports');
        if (!load.current()) return false;
        this.reports = VelkUtils.listFrom(data, 'reports');
        return true;
      } catch (e) {
        if (load.current() && list) {
          list.innerHTML = '<p class="error-message">Failed to load reports: ' + esc(errorText(e)) + '</p>';
        }
        return false;
      }
    }

    findReport(reportId) {
      for (var i = 0; i < this.reports.length; i++) {
        if (String(this.reports[i].report_id) === String(reportId)) return this.reports[i];
      }
      return null;
    }

    // The line under a report's name, as HTML.
    summaryLine(report) {
      var queries = present(report.query_count) ? report.query_count : asList(report.queries).length;
      var html = 'Queries: ' + esc(queries) + ' | Parameters: ' + VelkUtils.listFrom(report.parameters).length;
      var joins = asList(report.joins).length;
      if (joins > 0) html += ' | Joins: ' + joins;
      if (report.group_by) html += '<span class="report-tag-group"> | GROUP BY</span>';
      if (report.post_processing) html += '<span class="report-tag-post"> | POST-PROC</span>';
      if (report.aggregation_type) html += ' | Agg: ' + esc(report.aggregation_type);
      return html;
    }

    renderReportsList() {
      var list = $('reports-list');
      if (!list) return;
      if (this.reports.length === 0) {
        list.innerHTML = '<p class="text-muted">No reports available. Create one to get started.</p>';
        return;
      }
      var admin = this.isAdmin();
      var self = this;
      list.innerHTML = this.reports.map(function (r) {
        var id = esc(r.report_id);
        var buttons = '<button type="button" class="btn-primary btn-sm execute-report-btn" data-report-id="' + id + '">Execute</button>';
        if (admin) {
          buttons += '<button type="button" class="btn-secondary btn-sm edit-report-btn" data-report-id="' + id + '">Edit</button>' +
            '<button type="button" class="btn-danger btn-sm delete-report-btn" data-report-id="' + id + '">Delete</button>';
        }
        return '<div class="list-item report-item">' +
          '<div class="list-item-content">' +
          '<div class="list-item-title">' + esc(r.report_name) + '</div>' +
          '<div class="list-item-meta">' + (present(r.description) ? esc(r.description) : 'No description') + '</div>' +
          '<div class="list-item-meta report-summary">' + self.summaryLine(r) + '</div>' +
          '</div>' +
          '<div class="list-item-actions">' + buttons + '</div>' +
          '</div>';
      }).join('');
    }

    // Follows the roles of this load: a later non-administrator loses it.
    showCreateButton() {
      var existing = $('create-report-btn');
      if (!this.isAdmin()) {
        if (existing) existing.remove();
        if (!$('create-report-section').classList.contains('hidden')) this.cancelCreate();
        this.closeEditForm();
        return;
      }
      if (existing) return;
      var header = listCard() && listCard().querySelector('.card-header');
      if (!header) return;
      var refresh = $('refresh-reports-btn');
      var group = document.createElement('div');
      group.className = 'report-header-buttons';
      var button = document.createElement('button');
      button.type = 'button';
      button.id = 'create-report-btn';
      button.className = 'btn-primary btn-sm';
      button.textContent = '+ Create Report';
      if (refresh && refresh.parentNode === header) {
        header.replaceChild(group, refresh);
        group.appendChild(refresh);
      } else {
        header.appendChild(group);
      }
      group.appendChild(button);
    }

    _showSection(which) {
      setHidden(listCard(), which !== 'list');
      setHidden($('execute-report-section'), which !== 'execute');
      setHidden($('create-report-section'), which !== 'create');
    }

    parameterFields(report) {
      var params = VelkUtils.listFrom(report.parameters);
      if (params.length === 0) return '';
      return '<h4>Parameters</h4>' + params.map(function (p) {
        p = p || {};
        var number = p.type === 'number';
        return '<div class="form-group">' +
          '<label>' + esc(p.name) + '</label>' +
          (present(p.description) ? '<p class="help-text">' + esc(p.description) + '</p>' : '') +
          '<input class="report-param-input" type="' + (number ? 'number' : 'text') + '"' + (number ? ' step="any"' : '') +
          ' name="' + esc(p.name) + '" placeholder="' + esc(p.default_value) + '"' + (p.required ? ' required' : '') + '>' +
          '</div>';
      }).join('');
    }

    showExecuteForm(reportId) {
      var report = this.findReport(reportId);
      if (!report) {
        window.alert('Report not found');
        return;
      }
      this.currentReport = report;
      this._turns.next('execute');
      // The report is named on the section, where a manager made by the
      // header's refresh finds it.
      $('execute-report-section').dataset.reportId = String(report.report_id);
      this._showSection('execute');
      $('execute-report-title').textContent = 'Execute: ' + (report.report_name == null ? '' : String(report.report_name));
      var html = '<form class="report-exec-form">' + this.parameterFields(report) +
        '<h4>Optional Filters</h4>' +
        '<div class="form-group"><label>WHERE Clause (JSON)</label>' +
        '<p class="help-text">Additional filter conditions as JSON object, e.g., {&quot;status&quot;: &quot;active&quot;}</p>' +
        '<textarea class="report-where-input" rows="3" placeholder="{&quot;field&quot;: &quot;value&quot;}"></textarea></div>';
      if (report.aggregation_type) {
        var agg = esc(report.aggregation_type);
        html += '<div class="form-group"><label>Aggregation Override</label>' +
          '<p class="help-text">Leave blank to use default: ' + agg + '</p>' +
          '<select class="report-agg-select"><option value="">Default (' + agg + ')</option>' +
          AGGREGATIONS.map(function (a) { return '<option value="' + a[0] + '">' + a[1] + '</option>'; }).join('') +
          '</select></div>';
      }
      html += '<button type="submit" class="btn-primary report-run-btn">Run Report</button></form>';
      $('execute-report-form').innerHTML = html;
      $('report-results').innerHTML = '';
    }

    // The parameters to send, from the entered values in definition order.
    collectParameters(definitions, values) {
      var out = {};
      var defs = VelkUtils.listFrom(definitions);
      for (var i = 0; i < defs.length; i++) {
        var def = defs[i] || {};
        var entered = values[i] === undefined || values[i] === null ? '' : String(values[i]);
        var raw;
        if (entered !== '') raw = entered;
        else if (present(def.default_value)) raw = def.default_value;
        else continue;
        if (def.type === 'number') {
          var n = typeof raw === 'number' ? raw : (String(raw).trim() === '' ? NaN : Number(raw));
          if (!isFinite(n)) return { error: 'Parameter "' + String(def.name) + '" must be a number' };
          out[def.name] = n;
        } else {
          out[def.name] = String(raw);
        }
      }
      return { parameters: out };
    }

    async executeReport(event) {
      if (event && typeof event.preventDefault === 'function') event.preventDefault();
      var form = event && event.target && event.target.closest ? event.target.closest('form') : null;
      form = form || document.querySelector('#execute-report-form form');
      var section = $('execute-report-section');
      var report = this.currentReport;
      if (!report && form && section.dataset.reportId !== undefined) {
        if (!this.reports.length) await this.init();
        report = this.findReport(section.dataset.reportId);
      }
      if (!form || !report) return;
      var formNo = this._turns.latest('execute');
      var button = form.querySelector('.report-run-btn');
      var restore = function () {
        if (!button) return;
        button.disabled = false;
        button.textContent = 'Run Report';
      };
      if (button) {
        button.disabled = true;
        button.textContent = 'Running...';
      }
      var values = Array.prototype.map.call(form.querySelectorAll('.report-param-input'), function (el) { return el.value; });
      var collected = this.collectParameters(report.parameters, values);
      if (collected.error) {
        window.alert(collected.error);
        restore();
        return;
      }
      var body = { parameters: collected.parameters };
      var whereEl = form.querySelector('.report-where-input');
      var whereText = whereEl ? whereEl.value : '';
      if (whereText.trim() !== '') {
        var where = parseJson(whereText, 'Invalid WHERE clause JSON: ');
        if (where.error) {
          window.alert(where.error);
          restore();
          return;
        }
        body.where = where.value;
      }
      var agg = form.querySelector('.report-agg-select');
      if (agg && agg.value) body.aggregation = agg.value;

      // The results go to the form they were asked in, whichever manager
      // holds the area by then.
      var stillOpen = function () {
        return formNo.open() &&
          !$('execute-report-section').classList.contains('hidden');
      };
      try {
        var result = await this.api.request('/api/reports/' + VelkUtils.pathSegment(report.report_id) + '/execute', {
          method: 'POST',
          body: JSON.stringify(body)
        });
        if (stillOpen()) this.renderResults(result);
      } catch (e) {
        if (stillOpen()) {
          $('report-results').innerHTML = '<p class="error-message">Failed to execute report: ' + esc(errorText(e)) + '</p>';
        }
      } finally {
        restore();
      }
    }

    resultsHtml(result) {
      var html = '<h4>Results</h4>';
      if (result && result.result_type === 'single_value') {
        html += '<div class="report-single-value">' + esc(cellText(result.value)) + '</div>';
        if (present(result.label)) html += '<div class="report-single-label">' + esc(cellText(result.label)) + '</div>';
        return html;
      }
      if (result && result.result_type === 'table') {
        var rows = asList(result.data);
        if (rows.length === 0) return html + '<p class="text-muted">No data returned</p>';
        html += VelkUtils.recordsTable(rows, 'report-table-wrap', 'report-table');
        return html + '<p class="text-muted report-row-count">' + rows.length + (rows.length === 1 ? ' row' : ' rows') + '</p>';
      }
      var json = JSON.stringify(result, null, 2);
      return html + '<pre class="report-json">' + esc(json === undefined ? 'null' : json) + '</pre>';
    }

    renderResults(result) {
      var area = $('report-results');
      if (area) area.innerHTML = this.resultsHtml(result);
    }

    async loadBridges() {
      var data = await this.api.request('/api/bridges/status');
      return VelkUtils.listFrom(data, 'bridges');
    }

    async showCreateForm() {
      if (!this.isAdmin()) {
        window.alert('Only admins can create reports');
        return;
      }
      var formNo = this._turns.next('create');
      this._showSection('create');
      var area = $('create-report-form');
      area.innerHTML = '<p class="text-muted">Loading bridges...</p>';
      var bridges;
      try {
        bridges = await this.loadBridges();
      } catch (e) {
        if (formNo.current()) {
          area.innerHTML = '<p class="error-message">Failed to load bridges: ' + esc(errorText(e)) + '</p>';
        }
        return;
      }
      if (!formNo.current()) return;
      area.innerHTML = this.createFormHtml(bridges);
    }

    createFormHtml(bridges) {
      var field = function (label, help, input) {
        return '<div class="form-group"><label>' + label + '</label>' + input +
          (help ? '<p class="help-text">' + help + '</p>' : '') + '</div>';
      };
      var options = '<option value="">-- Select Bridge --</option>' + bridges.map(function (b) {
        return '<option value="' + esc(b.name) + '">' + esc(b.name) + ' (' + esc(b.system) + ')</option>';
      }).join('');
      return '<form class="report-create-form">' +
        field('Report ID', 'Unique identifier (lowercase, underscores)', '<input type="text" name="report_id" pattern="[a-z0-9_]+" required>') +
        field('Report Name', 'Human-readable name', '<input type="text" name="report_name" required>') +
        field('Description', '', '<input type="text" name="description">') +
        field('System', 'Data source system (e.g., MSSQL, SNOWFLAKE)', '<input type="text" name="system" required>') +
        field('Bridge Name', 'Select the configured bridge to use for this report', '<select name="bridge_name" required>' + options + '</select>') +
        field('Containers (JSON Array)', '[&quot;database.schema&quot;] or [&quot;database&quot;, &quot;schema&quot;]',
          '<textarea name="containers" rows="2" placeholder="[&quot;mydb.dbo&quot;]" required></textarea>') +
        field('Collection', 'Table or view name', '<input type="text" name="collection" required>') +
        field('Fields (comma-separated)', 'Columns to include in the report', '<input type="text" name="fields" placeholder="id, name, amount" required>') +
        field('Base WHERE Clause (JSON)', 'Default filter conditions, e.g., {&quot;active&quot;: true}',
          '<textarea name="base_where" rows="3" placeholder="{&quot;active&quot;: true}"></textarea>') +
        field('Aggregation Type', 'Leave blank for table results', '<select name="aggregation_type"><option value="">None (Table)</option>' +
          AGGREGATIONS.map(function (a) { return '<option value="' + a[0] + '">' + a[1] + '</option>'; }).join('') + '</select>') +
        field('Aggregation Field', 'Field to aggregate (required if aggregation type is set)', '<input type="text" name="aggregation_field" placeholder="amount">') +
        field('Parameters (JSON Array)', 'Array of parameter definitions',
          '<textarea name="parameters" rows="5" placeholder="[{&quot;name&quot;: &quot;account_id&quot;, &quot;type&quot;: &quot;string&quot;, &quot;required&quot;: true}]"></textarea>') +
        '<button type="submit" class="btn-primary report-create-submit">Create Report</button></form>';
    }

    parseFields(text) {
      return String(text == null ? '' : text).split(',')
        .map(function (s) { return s.trim(); })
        .filter(function (s) { return s !== ''; });
    }

    // The POST body from the form's texts, or the alert that stops it.
    createBody(v) {
      var text = function (key) { return v[key] === undefined || v[key] === null ? '' : String(v[key]); };
      var containers = parseJson(text('containers'), 'Invalid containers JSON: ');
      if (containers.error) return { error: containers.error };
      var where = null;
      if (text('base_where').trim() !== '') {
        var parsedWhere = parseJson(text('base_where'), 'Invalid base WHERE JSON: ');
        if (parsedWhere.error) return { error: parsedWhere.error };
        where = parsedWhere.value;
      }
      var parameters = [];
      if (text('parameters').trim() !== '') {
        var parsedParams = parseJson(text('parameters'), 'Invalid parameters JSON: ');
        if (parsedParams.error) return { error: parsedParams.error };
        if (!Array.isArray(parsedParams.value)) return { error: 'Invalid parameters JSON: expected a JSON array' };
        parameters = parsedParams.value;
      }
      var orNull = function (key) { return text(key) === '' ? null : text(key); };
      return {
        body: {
          report_id: text('report_id'),
          report_name: text('report_name'),
          description: orNull('description'),
          queries: [{
            bridge_name: text('bridge_name'),
            system: text('system'),
            containers: containers.value,
            collection: text('collection'),
            fields: this.parseFields(text('fields')),
            where: where
          }],
          aggregation_type: orNull('aggregation_type'),
          aggregation_field: orNull('aggregation_field'),
          parameters: parameters
        }
      };
    }

    async createReport(event) {
      if (event && typeof event.preventDefault === 'function') event.preventDefault();
      var form = event && event.target && event.target.closest ? event.target.closest('form') : null;
      form = form || document.querySelector('#create-report-form form');
      if (!form) return;
      var button = form.querySelector('.report-create-submit');
      if (button && button.disabled) return;
      var restore = function () {
        if (!button) return;
        button.disabled = false;
        button.textContent = 'Create Report';
      };
      if (button) {
        button.disabled = true;
        button.textContent = 'Creating...';
      }
      var values = {};
      ['report_id', 'report_name', 'description', 'system', 'bridge_name', 'containers', 'collection', 'fields',
        'base_where', 'aggregation_type', 'aggregation_field', 'parameters'].forEach(function (name) {
        var el = form.elements.namedItem(name);
        values[name] = el ? el.value : '';
      });
      var built = this.createBody(values);
      if (built.error) {
        window.alert(built.error);
        restore();
        return;
      }
      // The save ends in its sign-in, through whichever manager holds the
      // area by then, and closes only the form it was typed into.
      var done = VelkUtils.signIn();
      var own = this._turns.latest('create');
      try {
        await this.api.request('/api/reports', { method: 'POST', body: JSON.stringify(built.body) });
      } catch (e) {
        if (done.current()) window.alert('Failed to create report: ' + errorText(e));
        restore();
        return;
      }
      restore();
      if (!done.current()) return;
      var m = current();
      if (own.open()) (m || this).cancelCreate();
      if (m) {
        m.invalidate();
        await m.init();
      }
      window.alert('Report created successfully!');
    }

    showEditForm(reportId) {
      var report = this.findReport(reportId);
      if (!report) {
        window.alert('Report not found');
        return;
      }
      this.closeEditForm();
      var modal = document.createElement('div');
      modal.id = 'edit-report-modal';
      modal.className = 'modal';
      modal.setAttribute('data-report-id', String(report.report_id));
      modal.innerHTML = '<div class="modal-content modal-wide">' +
        '<div class="modal-header"><h3>Edit Report</h3></div>' +
        '<p class="help-text">Edit the JSON definition below. See AI chat for multi-query format examples.</p>' +
        '<textarea class="edit-report-json" spellcheck="false"></textarea>' +
        '<div class="modal-actions">' +
        '<button type="button" class="btn-secondary edit-report-cancel">Cancel</button>' +
        '<button type="button" class="btn-primary edit-report-save">Save Changes</button>' +
        '</div></div>';
      var editable = {
        report_name: report.report_name,
        description: report.description,
        queries: report.queries,
        aggregation_type: report.aggregation_type,
        aggregation_field: report.aggregation_field,
        parameters: report.parameters
      };
      modal.querySelector('.edit-report-json').value = JSON.stringify(editable, null, 2);
      document.body.appendChild(modal);
    }

    closeEditForm() {
      var modal = $('edit-report-modal');
      if (modal) modal.remove();
    }

    async saveEdit(modal) {
      var button = modal.querySelector('.edit-report-save');
      if (button.disabled) return;
      button.disabled = true;
      button.textContent = 'Saving...';
      var done = VelkUtils.signIn();
      try {
        var updates = JSON.parse(modal.querySelector('.edit-report-json').value);
        await this.updateReport(modal.getAttribute('data-report-id'), updates);
        if (!done.current()) return;
        window.alert('Report updated successfully');
        if (modal.parentNode) modal.remove();
        var m = current();
        if (m) {
          m.invalidate();
          await m.init();
        }
      } catch (e) {
        if (done.current()) window.alert('Invalid JSON or update failed: ' + errorText(e));
      } finally {
        button.disabled = false;
        button.textContent = 'Save Changes';
      }
    }

    updateReport(reportId, updates) {
      return this.api.request('/api/reports/' + VelkUtils.pathSegment(reportId), {
        method: 'PUT',
        body: JSON.stringify(updates)
      });
    }

    async deleteReport(reportId) {
      var report = this.findReport(reportId);
      if (!report) {
        window.alert('Report not found');
        return;
      }
      if (!VelkUtils.confirmDialogAvailable()) {
        window.alert('ERROR: Delete confirmation dialog not properly initialized. Check browser console.');
        return;
      }
      var yes = await VelkUtils.confirmDialog({
        title: 'Delete Report',
        message: 'Delete report "' + (report.report_name == null ? '' : String(report.report_name)) + '"? This cannot be undone.'
      });
      if (!yes) return;
      var done = VelkUtils.signIn();
      try {
        await this.api.request('/api/reports/' + VelkUtils.pathSegment(report.report_id), { method: 'DELETE' });
      } catch (e) {
        if (done.current()) window.alert('Failed to delete report: ' + errorText(e));
        return;
      }
      if (!done.current()) return;
      var m = current();
      if (m) {
        m.invalidate();
        await m.init();
      }
      window.alert('Report deleted successfully');
    }

    cancelCreate() {
      this._turns.end('create');
      this._showSection('list');
    }

    cancelExecute() {
      this._turns.end('execute');
      delete $('execute-report-section').dataset.reportId;
      this._showSection('list');
    }
  }

  window.ReportsManager = ReportsManager;
})();
