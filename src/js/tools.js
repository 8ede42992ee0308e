// The Tools page: the registry of outbound HTTP tools, their credentials,
// details, pipeline usage, test invocations, enabling and deletion.
(function () {
  'use strict';

  var NAME_PATTERN = '[a-z][a-z0-9_]{1,63}';
  var NAME_RULE = new RegExp('^' + NAME_PATTERN + '$');
  var DETAIL_DELAY_MS = 1500;
  var SECRET_NOTICE_MS = 3000;

  var AUTH_LABELS = {
    none: 'No Auth', api_key: 'API Key', bearer_token: 'Bearer Token',
    oauth2_client_credentials: 'OAuth2', custom_header: 'Custom Header'
  };
  var AUTH_OPTIONS = [
    ['none', 'None'], ['api_key', 'API Key'], ['bearer_token', 'Bearer Token'],
    ['oauth2_client_credentials', 'OAuth2 Client Credentials'], ['custom_header', 'Custom Header']
  ];
  var METHODS = ['GET', 'POST', 'PUT', 'PATCH', 'DELETE'];
  // Badge colours by value, never from server text.
  var STATE_BADGES = {
    enabled: ['Enabled', 'rgba(76,175,80,0.15)', '#81c784'],
    disabled: ['Disabled', 'rgba(244,67,54,0.15)', '#ef5350']
  };
  var AUTH_BADGE = ['rgba(33,150,243,0.15)', '#64b5f6'];

  var esc = VelkUtils.escapeHtml;

  function $(id) { return document.getElementById(id); }

  var errorText = VelkUtils.errorText;

  var list = VelkUtils.asList;

  function badge(label, bg, fg) {
    return '<span class="tool-badge" style="background:' + bg + ';color:' + fg + '">' + esc(label) + '</span>';
  }

  function current() { return window.toolsManager; }

  // The turns of every Tools manager: an open form or section outlives the
  // manager that drew it when the header's refresh makes the next one.
  var AREA = VelkUtils.turns();

  // Delegated listeners live for the page and act through the current manager.
  var listenersInstalled = false;

  function installListeners() {
    if (listenersInstalled) return;
    listenersInstalled = true;
    var act = function (fn) { return function (event) { var m = current(); if (m) fn(m, event); }; };

    $('create-tool-btn').addEventListener('click', act(function (m) { m.showCreateForm(); }));
    $('cancel-tool-btn').addEventListener('click', act(function (m) { m.hideCreateForm(); }));
    $('close-tool-detail-btn').addEventListener('click', act(function (m) { m.hideDetailSection(); }));
    $('refresh-tools-btn').addEventListener('click', act(function (m) { m.invalidate(); m.init(); }));

    $('tools-list').addEventListener('click', act(function (m, event) {
      var button = event.target.closest('button');
      if (!button || !$('tools-list').contains(button)) return;
      var id = button.dataset.toolId;
      if (button.classList.contains('tool-view-btn')) m.showToolDetail(id);
      else if (button.classList.contains('tool-test-btn')) m.showTestModal(id);
      else if (button.classList.contains('tool-enable-btn')) m.toggleTool(id, true);
      else if (button.classList.contains('tool-disable-btn')) m.toggleTool(id, false);
      else if (button.classList.contains('tool-delete-btn')) m.deleteTool(id, button.dataset.toolName);
    }));

    var form = $('tool-form-container');
    form.addEventListener('click', act(function (m, event) {
      var button = event.target.closest('button');
      if (!button) return;
      if (button.id === 'cancel-create-tool') m.hideCreateForm();
      else if (button.id === 'add-endpoint-btn') m.addEndpointFields();
      else if (button.classList.contains('ep-remove-btn')) {
        var entry = button.closest('.endpoint-entry');
        if (entry) entry.remove();
      }
    }));
    form.addEventListener('change', act(function (m, event) {
      if (event.target.id === 'tool-auth-type') m.updateAuthFields();
    }));
    form.addEventListener('submit', act(function (m, event) {
      if (event.target.id !== 'tool-create-form') return;
      event.preventDefault();
      m.submitCreateForm();
    }));

    var detail = $('tool-detail-container');
    detail.addEventListener('click', act(function (m, event) {
      var button = event.target.closest('button');
      if (!button) return;
      if (button.classList.contains('tool-secret-store-btn')) m._storeSecret(button);
      else if (button.id === 'tool-invoke-btn') m._invoke();
    }));
    detail.addEventListener('change', act(function (m, event) {
      if (event.target.id === 'tool-test-endpoint') m._drawTestParameters();
    }));
  }

  class ToolsManager {
    constructor(api) {
      this.api = api;
      this.tools = [];
      this._lastLoaded = 0;
      this._cacheTTL = 300000;
      this._loadFailed = false;
      // Each opening of the create form and of the detail section takes a
      // turn; an answer draws only into the newest. What a section's
      // controls need is kept on the section, where a manager made by the
      // header's refresh finds it.
      var self = this;
      this._turns = AREA.owned(function () { return self._isCurrent(); });
      this._detail = null;
      this._invoking = false;
      this._creating = false;
      this._detailDelayMs = DETAIL_DELAY_MS;
    }

    _isCurrent() { return current() === this; }

    async init() {
      if (this._lastLoaded && Date.now() - this._lastLoaded < this._cacheTTL) return;
      this.setupEventListeners();
      var loaded = await this.loadTools();
      if (!this._isCurrent() || !loaded) return;
      this.renderList();
      this._lastLoaded = Date.now();
    }

    invalidate() { this._lastLoaded = 0; }

    reset() {
      this._turns.reset();
      this._detail = null;
    }

    setupEventListeners() { installListeners(); }

    // Answers whether the list loaded; a failure stays shown until a load succeeds.
    async loadTools() {
      var area = $('tools-list');
      if (this._isCurrent()) area.innerHTML = '<p class="text-muted">Loading tools...</p>';
      try {
        var answer = await this.api.request('/api/tools');
        if (!this._isCurrent()) return false;
        this.tools = VelkUtils.listFrom(answer);
        this._loadFailed = false;
        return true;
      } catch (e) {
        if (!this._isCurrent()) return false;
        this.tools = [];
        this._loadFailed = true;
        area.innerHTML = '<p class="error-message">Failed to load tools: ' + esc(errorText(e)) + '</p>';
        return false;
      }
    }

    async _reload() {
      if (await this.loadTools()) {
        this.renderList();
        this._lastLoaded = Date.now();
      }
    }

    listLine(tool) {
      var names = list(tool.endpoint_names);
      return names.length + ' ' + (names.length === 1 ? 'endpoint' : 'endpoints') + ': ' +
        (names.length ? names.join(', ') : 'none');
    }

    renderList() {
      var area = $('tools-list');
      if (this._loadFailed) return;
      if (!this.tools.length) {
        area.innerHTML = '<p class="text-muted">No tools registered. Click "Create Tool" to add an external API integration.</p>';
        return;
      }
      var self = this;
      area.innerHTML = this.tools.map(function (tool) {
        tool = tool || {};
        var state = tool.enabled ? STATE_BADGES.enabled : STATE_BADGES.disabled;
        var id = esc(tool.id);
        var name = esc(tool.name);
        return '<div class="list-item tool-item">' +
          '<div class="list-item-content">' +
          '<div class="list-item-title">' + esc(tool.display_name) + '</div>' +
          '<div class="list-item-meta"><code>' + name + '</code>' +
          (tool.description ? ' \u2014 ' + esc(tool.description) : '') + '</div>' +
          '<div class="list-item-meta">' + badge(self.formatAuthType(tool.auth_type), AUTH_BADGE[0], AUTH_BADGE[1]) + ' ' +
          badge(state[0], state[1], state[2]) + '</div>' +
          '<div class="list-item-meta">' + esc(self.listLine(tool)) + ' \u00B7 Created: ' + esc(self.formatDate(tool.created_at)) + '</div>' +
          '</div>' +
          '<div class="list-item-actions">' +
          '<button type="button" class="btn-secondary btn-sm tool-view-btn" data-tool-id="' + id + '">View</button>' +
          '<button type="button" class="btn-secondary btn-sm tool-test-btn" data-tool-id="' + id + '" data-tool-name="' + name + '">Test</button>' +
          (tool.enabled
            ? '<button type="button" class="btn-danger btn-sm tool-disable-btn" data-tool-id="' + id + '">Disable</button>'
            : '<button type="button" class="btn-primary btn-sm tool-enable-btn" data-tool-id="' + id + '">Enable</button>') +
          '<button type="button" class="btn-danger btn-sm tool-delete-btn" data-tool-id="' + id + '" data-tool-name="' + name + '">Delete</button>' +
          '</div></div>';
      }).join('');
    }

    formatAuthType(type) {
      return Object.prototype.hasOwnProperty.call(AUTH_LABELS, type) ? AUTH_LABELS[type] : type;
    }

    formatDate(value) {
      if (!value) return 'N/A';
      var date = new Date(value);
      if (isNaN(date.getTime())) return String(value);
      return date.toLocaleDateString() + ' ' + date.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
    }

    esc(value) { return esc(value); }

    // ---- creating

    showCreateForm() {
      this._turns.next('form');
      this._creating = false;
      $('create-tool-section').classList.remove('hidden');
      $('tool-form-title').textContent = 'Create Tool';
      var auth = AUTH_OPTIONS.map(function (o) {
        return '<option value="' + o[0] + '"' + (o[0] === 'bearer_token' ? ' selected' : '') + '>' + o[1] + '</option>';
      }).join('');
      $('tool-form-container').innerHTML =
        '<form id="tool-create-form">' +
        '<div class="form-group"><label for="tool-name">Tool Name (slug)</label>' +
        '<input type="text" id="tool-name" required pattern="' + NAME_PATTERN + '" autocomplete="off">' +
        '<p class="help-text">Lowercase letters, numbers, underscores. Used in pipeline YAML as the tool identifier.</p></div>' +
        '<div class="form-group"><label for="tool-display-name">Display Name</label><input type="text" id="tool-display-name" required></div>' +
        '<div class="form-group"><label for="tool-description">Description</label><input type="text" id="tool-description" required>' +
        '<p class="help-text">Describe what this tool does. The AI uses this to know when to suggest it.</p></div>' +
        '<div class="form-group"><label for="tool-base-url">Base URL</label><input type="url" id="tool-base-url" required>' +
        '<p class="help-text">Must be HTTPS. This is the API\'s base URL before any endpoint paths.</p></div>' +
        '<h4>Authentication</h4>' +
        '<div class="form-group"><label for="tool-auth-type">Auth Type</label><select id="tool-auth-type">' + auth + '</select></div>' +
        '<div id="auth-fields"></div>' +
        '<h4>Endpoints</h4>' +
        '<p class="help-text">Define the API endpoints this tool provides. Each endpoint maps to a specific API action.</p>' +
        '<div id="endpoints-list"></div>' +
        '<button type="button" id="add-endpoint-btn" class="btn-secondary btn-sm">+ Add Endpoint</button>' +
        '<div class="form-group"><label for="tool-timeout">Timeout (seconds)</label>' +
        '<input type="number" id="tool-timeout" value="30" min="1" max="300"></div>' +
        '<div class="modal-actions"><button type="submit" id="tool-create-submit" class="btn-primary">Create Tool</button>' +
        '<button type="button" id="cancel-create-tool" class="btn-secondary">Cancel</button></div>' +
        '<p id="tool-form-error" class="error-text"></p>' +
        '<p id="tool-form-success" class="success-message hidden"></p>' +
        '</form>';
      this.addEndpointFields();
      this.updateAuthFields();
    }

    updateAuthFields() {
      var type = $('tool-auth-type').value;
      var typed = $('tool-name').value;
      var name = esc(typed === '' ? '{name}' : typed);
      var html = '';
      if (type === 'api_key') {
        html = '<div class="form-group"><label for="auth-header-name">Header Name</label>' +
          '<input type="text" id="auth-header-name" value="X-API-Key"></div>' +
          '<p class="help-text">Secret will be stored as: <code>tool.' + name + '.api_key</code></p>';
      } else if (type === 'bearer_token') {
        html = '<p class="help-text">Bearer token will be stored as: <code>tool.' + name + '.token</code></p>';
      } else if (type === 'oauth2_client_credentials') {
        html = '<div class="form-group"><label for="auth-token-url">Token URL</label><input type="url" id="auth-token-url" required></div>' +
          '<div class="form-group"><label for="auth-scopes">Scopes (comma-separated)</label>' +
          '<input type="text" id="auth-scopes" placeholder="read,write"></div>' +
          '<p class="help-text">Credentials stored as: <code>tool.' + name + '.client_id</code> and <code>tool.' + name + '.client_secret</code></p>';
      } else if (type === 'custom_header') {
        html = '<div class="form-group"><label for="auth-header-name">Header Name</label>' +
          '<input type="text" id="auth-header-name" required placeholder="X-Custom-Auth"></div>' +
          '<p class="help-text">Secret will be stored as: <code>tool.' + name + '.secret</code></p>';
      }
      $('auth-fields').innerHTML = html;
    }

    addEndpointFields() {
      var endpoints = $('endpoints-list');
      var n = (Number(endpoints.dataset.count) || 0) + 1;
      endpoints.dataset.count = String(n);
      var first = endpoints.children.length === 0;
      var methods = METHODS.map(function (m) {
        return '<option value="' + m + '"' + (m === 'POST' ? ' selected' : '') + '>' + m + '</option>';
      }).join('');
      var entry = document.createElement('div');
      entry.className = 'endpoint-entry';
      entry.innerHTML =
        '<div class="endpoint-entry-header"><strong>Endpoint ' + n + '</strong>' +
        (first ? '' : '<button type="button" class="btn-secondary btn-sm ep-remove-btn">Remove</button>') + '</div>' +
        '<div class="endpoint-entry-row">' +
        '<input type="text" class="ep-name" required title="Endpoint name (slug)" placeholder="name">' +
        '<select class="ep-method">' + methods + '</select>' +
        '<input type="text" class="ep-path" required title="URL path" placeholder="/path"></div>' +
        '<input type="text" class="ep-description" placeholder="Description (used by AI)">' +
        '<textarea class="ep-body-template" rows="3" placeholder="Body template JSON (optional), e.g. {&quot;channel&quot;: &quot;{{channel}}&quot;, &quot;text&quot;: &quot;{{text}}&quot;}"></textarea>';
      $('endpoints-list').appendChild(entry);
    }

    // The `auth` record of the create form, by type; credentials are never part of it.
    buildAuthConfig(type, name, fields) {
      fields = fields || {};
      var field = function (id) {
        var el = fields[id] !== undefined ? { value: fields[id] } : $(id);
        return el ? String(el.value).trim() : '';
      };
      if (type === 'api_key') {
        return { type: type, secret_ref: 'tool.' + name + '.api_key', header_name: field('auth-header-name') || 'X-API-Key' };
      }
      if (type === 'bearer_token') return { type: type, secret_ref: 'tool.' + name + '.token' };
      if (type === 'oauth2_client_credentials') {
        return {
          type: type,
          token_url: field('auth-token-url'),
          client_id_ref: 'tool.' + name + '.client_id',
          client_secret_ref: 'tool.' + name + '.client_secret',
          scopes: field('auth-scopes').split(',').map(function (s) { return s.trim(); }).filter(Boolean)
        };
      }
      if (type === 'custom_header') {
        return { type: type, secret_ref: 'tool.' + name + '.secret', header_name: field('auth-header-name') };
      }
      return { type: 'none' };
    }

    // The endpoint records of the form's entries, in page order. A body
    // template that is not JSON throws: nothing may be sent with it dropped.
    collectEndpoints() {
      var entries = document.querySelectorAll('#endpoints-list .endpoint-entry');
      var out = [];
      Array.prototype.forEach.call(entries, function (entry) {
        var name = entry.querySelector('.ep-name').value.trim();
        var path = entry.querySelector('.ep-path').value.trim();
        if (name === '' || path === '') return;
        var method = entry.querySelector('.ep-method').value || 'POST';
        var endpoint = {
          name: name,
          method: METHODS.indexOf(method) >= 0 ? method : 'POST',
          path: path,
          description: entry.querySelector('.ep-description').value.trim(),
          parameters: [],
          expected_status: [200, 201]
        };
        // Names such as constructor or __proto__ are parameters like any other.
        var seen = Object.create(null);
        var add = function (param, location) {
          if (seen[param]) return;
          seen[param] = true;
          endpoint.parameters.push({ name: param, type: 'string', required: true, location: location });
        };
        var template = entry.querySelector('.ep-body-template').value.trim();
        if (template !== '') {
          try {
            endpoint.body_template = JSON.parse(template);
          } catch (e) {
            throw new Error('Invalid body template JSON: ' + e.message);
          }
          var body = /\{\{(\w+)\}\}/g;
          var m;
          while ((m = body.exec(template)) !== null) add(m[1], 'body');
        }
        var inPath = /\{(\w+)\}/g;
        var p;
        while ((p = inPath.exec(path)) !== null) add(p[1], 'path');
        out.push(endpoint);
      });
      return out;
    }

    async submitCreateForm() {
      if (this._creating) return;
      var error = $('tool-form-error');
      var success = $('tool-form-success');
      error.textContent = '';
      success.classList.add('hidden');
      var name = $('tool-name').value.trim();
      var displayName = $('tool-display-name').value.trim();
      var description = $('tool-description').value.trim();
      var baseUrl = $('tool-base-url').value.trim();
      var timeout = parseInt($('tool-timeout').value, 10);
      if (!timeout) timeout = 30;
      if (name === '' || displayName === '' || baseUrl === '') {
        error.textContent = 'Name, display name, and base URL are required.';
        return;
      }
      var endpoints;
      try {
        endpoints = this.collectEndpoints();
      } catch (e) {
        error.textContent = errorText(e);
        return;
      }
      if (!endpoints.length) {
        error.textContent = 'At least one endpoint is required.';
        return;
      }
      var definition = {
        name: name,
        display_name: displayName,
        description: description,
        base_url: baseUrl,
        auth: this.buildAuthConfig($('tool-auth-type').value, name),
        endpoints: endpoints,
        timeout: timeout
      };
      // The save ends in its sign-in and in the form it was typed into,
      // whichever manager holds the area by then.
      var done = VelkUtils.signIn();
      var formSeq = this._turns.latest('form');
      var submit = $('tool-create-submit');
      this._creating = true;
      submit.disabled = true;
      var answer;
      try {
        answer = await this.api.request('/api/tools', { method: 'POST', body: JSON.stringify(definition) });
      } catch (e) {
        if (formSeq.open()) {
          this._creating = false;
          submit.disabled = false;
          error.textContent = (e && e.message) || (typeof e === 'string' && e) || 'Failed to create tool';
        }
        return;
      }
      if (!done.current()) return;
      // The button stays disabled until the form is hidden or built again.
      if (formSeq.open()) {
        success.textContent = 'Tool "' + displayName + '" created successfully. Now store your credentials below.';
        success.classList.remove('hidden');
      }
      var m = current();
      if (m) {
        m.invalidate();
        await m._reload();
      }
      if (answer && answer.id !== undefined && answer.id !== null) {
        var sectionSeq = this._turns.latest('section');
        setTimeout(function () {
          var now = current();
          if (!now || !formSeq.open() || !sectionSeq.open()) return;
          if ($('create-tool-section').classList.contains('hidden')) return;
          now.hideCreateForm();
          now.showToolDetail(answer.id);
        }, this._detailDelayMs);
      }
    }

    hideCreateForm() {
      this._turns.end('form');
      this._creating = false;
      $('create-tool-section').classList.add('hidden');
      $('tool-form-container').innerHTML = '';
    }

    // ---- detail and credentials

    // Typed credentials never stay in the page once their section is left.
    _clearSecretInputs() {
      var inputs = $('tool-detail-container').querySelectorAll('input[type="password"]');
      Array.prototype.forEach.call(inputs, function (input) { input.value = ''; });
    }

    _openSection(id, title, html) {
      this._clearSecretInputs();
      $('tool-detail-container').dataset.toolId = String(id);
      $('tool-detail-section').classList.remove('hidden');
      $('tool-detail-title').textContent = title;
      $('tool-detail-container').innerHTML = html;
    }

    async _loadSectionTool(id) {
      var turn = this._turns.next('section');
      var segment = VelkUtils.pathSegment(id);
      var tool = await this.api.request('/api/tools/' + segment);
      if (!turn.current()) return null;
      return tool || {};
    }

    async showToolDetail(id) {
      var tool;
      try {
        tool = await this._loadSectionTool(id);
      } catch (e) {
        if (this._isCurrent()) window.alert('Failed to load tool details: ' + errorText(e));
        return;
      }
      if (!tool) return;
      var definition = tool.definition || {};
      var auth = definition.auth || {};
      var endpoints = VelkUtils.listFrom(definition.endpoints);
      var fields = this.getSecretFields(auth, tool.name);
      this._detail = { id: id, fields: fields };
      var enabled = tool.enabled ? '<span style="color:#81c784">Enabled</span>' : '<span style="color:#ef5350">Disabled</span>';
      var html = '<div class="tool-detail-rows">' +
        '<div><strong>Name:</strong> <code>' + esc(tool.name) + '</code></div>' +
        '<div><strong>Base URL:</strong> ' + esc(tool.base_url) + '</div>' +
        '<div><strong>Auth Type:</strong> ' + esc(this.formatAuthType(tool.auth_type)) + '</div>' +
        '<div><strong>Timeout:</strong> ' + esc(tool.timeout) + 's</div>' +
        '<div><strong>Status:</strong> ' + enabled + '</div></div>';
      if (fields.length) {
        html += '<h4>Store Credentials</h4><p class="help-text">Credentials are stored securely in Azure Key Vault. ' +
          'Enter them here \u2014 they are never stored in the database or shown again.</p>';
        fields.forEach(function (f, i) {
          html += '<div class="tool-secret-row"><code>' + esc(f.ref) + '</code>' +
            '<input type="password" autocomplete="off" placeholder="Enter ' + esc(f.label) + '...">' +
            '<button type="button" class="btn-primary btn-sm tool-secret-store-btn" data-field-index="' + i +
            '" data-field="' + esc(f.field) + '">Store</button></div>';
        });
        html += '<p id="secret-status" class="success-message hidden"></p>';
      }
      html += '<h4>Endpoints (' + endpoints.length + ')</h4>';
      endpoints.forEach(function (ep) {
        ep = ep || {};
        var params = VelkUtils.listFrom(ep.parameters).map(function (p) { return p && p.name; });
        html += '<div class="tool-endpoint-box"><span class="tool-method-badge">' + esc(ep.method || 'GET') + '</span> ' +
          '<code>' + esc(ep.name) + '</code> ' + esc(ep.path) +
          (ep.description ? '<div class="text-muted">' + esc(ep.description) + '</div>' : '') +
          (params.length ? '<div class="text-muted">Params: ' + esc(params.join(', ')) + '</div>' : '') + '</div>';
      });
      html += '<h4>Pipeline YAML Usage</h4><pre class="tool-yaml">' + esc(this.yamlUsage(tool.name, endpoints)) + '</pre>';
      this._openSection(id, String(tool.display_name == null ? '' : tool.display_name), html);
    }

    yamlUsage(name, endpoints) {
      var first = endpoints[0] || null;
      var lines = ['- name: call_' + name, '  type: tool_call', '  tool: ' + name,
        '  endpoint: ' + (first && first.name ? first.name : 'endpoint_name'), '  parameters:'];
      var params = first ? VelkUtils.listFrom(first.parameters) : [];
      if (!params.length) lines.push('    # no parameters');
      params.forEach(function (p) { lines.push('    ' + (p && p.name) + ': "value"'); });
      return lines.join('\n');
    }

    getSecretFields(auth, toolName) {
      auth = auth || {};
      var make = function (ref, fallback, field, label) {
        var reference = ref || 'tool.' + toolName + '.' + fallback;
        var parts = String(reference).split('.');
        return { ref: reference, field: parts.length >= 3 ? parts.slice(2).join('.') : field, label: label };
      };
      switch (auth.type) {
        case 'api_key': return [make(auth.secret_ref, 'api_key', 'api_key', 'API key')];
        case 'bearer_token': return [make(auth.secret_ref, 'token', 'token', 'bearer token')];
        case 'oauth2_client_credentials':
          return [make(auth.client_id_ref, 'client_id', 'client_id', 'client ID'),
            make(auth.client_secret_ref, 'client_secret', 'client_secret', 'client secret')];
        case 'custom_header': return [make(auth.secret_ref, 'secret', 'secret', 'header value')];
        default: return [];
      }
    }

    async _storeSecret(button) {
      var toolId = $('tool-detail-container').dataset.toolId;
      var row = button.closest('.tool-secret-row');
      var input = row && row.querySelector('input');
      var field = button.dataset.field;
      if (!input || !field || toolId === undefined || input.value === '') return;
      var value = input.value;
      // The notice belongs to this tool's section: found now, shown only if
      // that section is still the one in the page when the answer comes.
      var status = $('secret-status');
      var done = VelkUtils.signIn();
      try {
        var segment = VelkUtils.pathSegment(toolId);
        await this.api.request('/api/tools/' + segment + '/set-secret', {
          method: 'POST', body: JSON.stringify({ field: field, value: value })
        });
      } catch (e) {
        if (done.current()) window.alert('Failed to store secret: ' + errorText(e));
        return;
      }
      input.value = '';
      if (!status || !status.isConnected) return;
      status.textContent = 'Credential "' + field + '" stored successfully in Key Vault.';
      status.classList.remove('hidden');
      setTimeout(function () { status.classList.add('hidden'); }, SECRET_NOTICE_MS);
    }

    hideDetailSection() {
      this._turns.end('section');
      this._clearSecretInputs();
      this._detail = null;
      delete $('tool-detail-container').dataset.toolId;
      $('tool-detail-section').classList.add('hidden');
    }

    // ---- test invocation

    async showTestModal(id) {
      var tool;
      try {
        tool = await this._loadSectionTool(id);
      } catch (e) {
        if (this._isCurrent()) window.alert('Failed to load tool for testing: ' + errorText(e));
        return;
      }
      if (!tool) return;
      var endpoints = VelkUtils.listFrom((tool.definition || {}).endpoints);
      if (!endpoints.length) {
        window.alert('This tool has no endpoints to test.');
        return;
      }
      this._detail = { id: id, endpoints: endpoints, fields: [] };
      this._invoking = false;
      var options = endpoints.map(function (ep, i) {
        ep = ep || {};
        return '<option value="' + i + '" data-endpoint-name="' + esc(ep.name) + '">' +
          esc(ep.name + ' (' + ep.method + ' ' + ep.path + ')') + '</option>';
      }).join('');
      var title = 'Test: ' + (tool.display_name == null ? '' : tool.display_name);
      this._openSection(id, title,
        '<div class="form-group"><label for="tool-test-endpoint">Endpoint</label><select id="tool-test-endpoint">' + options + '</select></div>' +
        '<div id="tool-test-params"></div>' +
        '<button type="button" id="tool-invoke-btn" class="btn-primary">Invoke</button>' +
        '<div id="tool-test-result" class="hidden"><h4>Response</h4><pre id="tool-test-output" class="tool-test-output"></pre></div>');
      this._drawTestParameters();
    }

    _chosenEndpoint() {
      var select = $('tool-test-endpoint');
      if (!select || !this._detail || !this._detail.endpoints) return null;
      return this._detail.endpoints[Number(select.value)] || null;
    }

    async _drawTestParameters() {
      var id = $('tool-detail-container').dataset.toolId;
      if (id !== undefined && (!this._detail || !this._detail.endpoints || String(this._detail.id) !== id)) {
        // A test view the header's refresh left open: its endpoints come
        // again from the server; what was typed stays.
        var turn = this._turns.latest('section');
        var tool;
        try {
          tool = await this.api.request('/api/tools/' + VelkUtils.pathSegment(id));
        } catch (e) {
          console.error('Failed to load tool for testing:', errorText(e));
          return;
        }
        if (!turn.current()) return;
        this._detail = { id: id, endpoints: VelkUtils.listFrom(((tool || {}).definition || {}).endpoints), fields: [] };
      }
      var endpoint = this._chosenEndpoint() || {};
      var params = VelkUtils.listFrom(endpoint.parameters);
      var area = $('tool-test-params');
      if (!params.length) {
        area.innerHTML = '<p class="text-muted">No parameters for this endpoint.</p>';
        return;
      }
      area.innerHTML = params.map(function (p, i) {
        p = p || {};
        var label = p.name + ' (' + p.location + ', ' + p.type + (p.required ? ', required' : '') + ')';
        return '<div class="form-group"><label>' + esc(label) + '</label>' +
          '<input type="text" class="tool-test-param" data-param-index="' + i + '" data-param-name="' + esc(p.name) + '" placeholder="' +
          esc(p.description || p.name) + '"></div>';
      }).join('');
    }

    async _invoke() {
      if (this._invoking) return;
      // The view names its tool, endpoint and parameters itself.
      var toolId = $('tool-detail-container').dataset.toolId;
      var select = $('tool-test-endpoint');
      var chosen = select && select.options[select.selectedIndex];
      var endpointName = chosen && chosen.dataset.endpointName;
      if (toolId === undefined || endpointName === undefined) return;
      var values = Object.create(null);
      Array.prototype.forEach.call(document.querySelectorAll('#tool-test-params .tool-test-param'), function (input) {
        var name = input.dataset.paramName;
        var value = input.value.trim();
        if (name !== undefined && value !== '') values[name] = value;
      });
      var turn = this._turns.latest('section');
      var button = $('tool-invoke-btn');
      var output = $('tool-test-output');
      $('tool-test-result').classList.remove('hidden');
      output.textContent = 'Invoking...';
      this._invoking = true;
      button.disabled = true;
      var text;
      try {
        var segment = VelkUtils.pathSegment(toolId);
        var answer = await this.api.request('/api/tools/' + segment + '/invoke', {
          method: 'POST', body: JSON.stringify({ endpoint_name: endpointName, parameters: values })
        });
        text = JSON.stringify(answer, null, 2);
      } catch (e) {
        text = 'Error: ' + errorText(e);
      }
      // The answer goes to the section it was asked in, whichever manager
      // holds the area by then.
      if (!turn.open()) return;
      this._invoking = false;
      button.disabled = false;
      output.textContent = text === undefined ? 'undefined' : text;
    }

    // ---- enable, disable, delete

    async toggleTool(id, enable) {
      var done = VelkUtils.signIn();
      try {
        var segment = VelkUtils.pathSegment(id);
        await this.api.request('/api/tools/' + segment + (enable ? '/enable' : '/disable'), { method: 'POST' });
      } catch (e) {
        if (done.current()) window.alert('Failed to ' + (enable ? 'enable' : 'disable') + ' tool: ' + errorText(e));
        return;
      }
      var m = done.holder(current);
      if (!m) return;
      m.invalidate();
      await m._reload();
    }

    _showDeleteConfirm(name) {
      return VelkUtils.confirmDialog({
        title: 'Delete Tool',
        message: 'Delete tool "' + name + '"? This cannot be undone. Key Vault secrets are NOT automatically removed.'
      });
    }

    async deleteTool(id, name) {
      if (!(await this._showDeleteConfirm(name))) return;
      var done = VelkUtils.signIn();
      try {
        var segment = VelkUtils.pathSegment(id);
        await this.api.request('/api/tools/' + segment, { method: 'DELETE' });
      } catch (e) {
        if (done.current()) window.alert('Failed to delete tool: ' + errorText(e));
        return;
      }
      if (!done.current()) return;
      var m = current();
      if (m) {
        m.invalidate();
        await m._reload();
      }
      (m || this).hideDetailSection();
    }
  }

  ToolsManager.NAME_RULE = NAME_RULE;
  window.ToolsManager = ToolsManager;
})();
