// The one way the pages call the Tessmar server: bearer token, client
// headers, the shell's HTTP plug-in, and refusals turned into error texts.
(function () {
  'use strict';

  var VELK_CLIENT_VERSION = '1.1.0';
  var VELK_CLIENT_TYPE = 'desktop';
  var OUTDATED = 'Your desktop client is outdated. Please update to continue.';

  function apiError(message, status) {
    var error = new Error(message);
    error.status = status;
    return error;
  }

  function asText(value) {
    return typeof value === 'string' ? value : JSON.stringify(value);
  }

  function parseJson(text) {
    try {
      return { ok: true, value: JSON.parse(text) };
    } catch (e) {
      return { ok: false };
    }
  }

  // The first of `keys` present in a JSON object body, as text.
  function pick(body, keys) {
    if (!body || typeof body !== 'object') return null;
    for (var i = 0; i < keys.length; i++) {
      var value = body[keys[i]];
      if (value !== undefined && value !== null) return asText(value);
    }
    return null;
  }

  async function refusalText(response, keys, bodyTextFallback) {
    var text = '';
    try { text = await response.text(); } catch (e) { text = ''; }
    var parsed = parseJson(text);
    if (parsed.ok) {
      var found = pick(parsed.value, keys);
      return found !== null ? found : 'API Error: ' + response.status;
    }
    if (bodyTextFallback && text !== '') return text;
    return 'API Error: ' + response.status;
  }

  // An empty successful body (204) is a null result; anything else must be JSON.
  async function successBody(response) {
    var text = await response.text();
    if (text === '') return null;
    return JSON.parse(text);
  }

  // Endpoint and status only: the error's text can carry the answer's body.
  function logFailure(endpoint, error) {
    console.error('API request failed:', endpoint, error && error.status ? error.status : 'no status');
  }

  function mergeHeaders(base, extra) {
    var out = {};
    Object.keys(base).forEach(function (k) { out[k] = base[k]; });
    if (!extra) return out;
    var entries = typeof extra.forEach === 'function' && !Array.isArray(extra) && typeof extra.get === 'function'
      ? (function () { var list = []; extra.forEach(function (v, k) { list.push([k, v]); }); return list; })()
      : Array.isArray(extra) ? extra : Object.keys(extra).map(function (k) { return [k, extra[k]]; });
    entries.forEach(function (pair) {
      var lower = String(pair[0]).toLowerCase();
      Object.keys(out).forEach(function (k) {
        if (k.toLowerCase() === lower) delete out[k];
      });
      out[pair[0]] = pair[1];
    });
    return out;
  }

  class APIClient {
    constructor(auth) {
      this.auth = auth;
    }

    _getUrl(endpoint) {
      var path = String(endpoint);
      if (!path.startsWith('/')) path = '/' + path;
      return Config.getBaseUrl() + path;
    }

    _transport() {
      var api = window.__VELK__;
      if (api) {
        if (api.http && typeof api.http.fetch === 'function') return api.http.fetch.bind(api.http);
        if (window.__VELK_HTTP__ && typeof window.__VELK_HTTP__.fetch === 'function') {
          return window.__VELK_HTTP__.fetch.bind(window.__VELK_HTTP__);
        }
        console.warn('HTTP plug-in not found on the page API; members:', Object.keys(api).join(', '));
      }
      return window.fetch.bind(window);
    }

    _token() {
      var token = this.auth.getAccessToken();
      if (token === null || token === undefined || String(token).trim() === '' ||
          token === 'null' || token === 'undefined') {
        throw new Error('No access token available - please log in');
      }
      return token;
    }

    _headers(token, withContentType, extra) {
      var base = { Authorization: 'Bearer ' + token };
      if (withContentType) base['Content-Type'] = 'application/json';
      base['X-Request-Timestamp'] = String(Math.floor(Date.now() / 1000));
      base['X-Client-Type'] = VELK_CLIENT_TYPE;
      base['X-Client-Version'] = VELK_CLIENT_VERSION;
      return mergeHeaders(base, extra);
    }

    _init(options, defaultMethod, withContentType) {
      var token = this._token();
      var init = {
        method: options.method || defaultMethod,
        headers: this._headers(token, withContentType, options.headers)
      };
      if (options.body !== undefined && options.body !== null) init.body = options.body;
      return init;
    }

    async request(endpoint, options) {
      options = options || {};
      var url = this._getUrl(endpoint);
      try {
        var init = this._init(options, 'GET', true);
        var response = await this._transport()(url, init);
        if (response.status === 401) throw apiError('Authentication required - please log in again', 401);
        if (response.status === 426) {
          var text = '';
          try { text = await response.text(); } catch (e) { text = ''; }
          var parsed = parseJson(text);
          var detail = parsed.ok ? pick(parsed.value, ['detail']) : null;
          throw apiError(detail !== null ? detail : OUTDATED, 426);
        }
        if (!response.ok) {
          throw apiError(await refusalText(response, ['detail', 'message', 'error'], true), response.status);
        }
        if (response.headers.get('Deprecation') === 'true') {
          console.warn('API endpoint ' + endpoint + ' is deprecated and will be removed: ' +
            (response.headers.get('Sunset') || 'soon'));
        }
        return await successBody(response);
      } catch (error) {
        logFailure(endpoint, error);
        throw error;
      }
    }

    async requestStream(endpoint, options) {
      options = options || {};
      var url = this._getUrl(endpoint);
      var init = this._init(options, 'POST', true);
      var response = await this._transport()(url, init);
      if (!response.ok) {
        throw apiError(await refusalText(response, ['detail', 'message'], false), response.status);
      }
      return response;
    }

    async requestRaw(endpoint, options) {
      options = options || {};
      var url = this._getUrl(endpoint);
      try {
        var init = this._init(options, 'POST', false);
        var response = await this._transport()(url, init);
        if (response.status === 401) throw apiError('Authentication required - please log in again', 401);
        if (!response.ok) {
          throw apiError(await refusalText(response, ['detail', 'message', 'error'], true), response.status);
        }
        return await successBody(response);
      } catch (error) {
        logFailure(endpoint, error);
        throw error;
      }
    }

    async requestPublic(endpoint) {
      var url = this._getUrl(endpoint);
      var api = window.__VELK__;
      var transport = api && api.http && typeof api.http.fetch === 'function'
        ? api.http.fetch.bind(api.http) : window.fetch.bind(window);
      var response = await transport(url, { method: 'GET', headers: { Accept: 'application/json' } });
      if (!response.ok) throw apiError('API Error: ' + response.status, response.status);
      return await successBody(response);
    }

    getHealth() { return this.requestPublic('/api/health'); }
    getWhoami() { return this.request('/api/whoami'); }
    getStatus() { return this.request('/api/status'); }
    getTemplates() { return this.request('/api/templates'); }
    listSecrets() { return this.request('/api/secrets/list'); }

    addSecret(secretName, secretValue) {
      return this.request('/api/secrets/add', {
        method: 'POST',
        body: JSON.stringify({ secret_name: secretName, secret_value: secretValue })
      });
    }

    deleteSecret(secretName) {
      var segment;
      try {
        segment = VelkUtils.pathSegment(secretName);
      } catch (e) {
        return Promise.reject(e);
      }
      return this.request('/api/secrets/' + segment, { method: 'DELETE' });
    }

    executeQuery(system, job, inputs) {
      return this.request('/api/execute', {
        method: 'POST',
        body: JSON.stringify({ velk: { system: system, job: job, inputs: inputs || {} } })
      });
    }

    checkForUpdates() { return this.request('/api/updates/check'); }
    pullUpdate() { return this.request('/api/updates/pull', { method: 'POST' }); }
  }

  window.APIClient = APIClient;
  window.VELK_CLIENT_VERSION = VELK_CLIENT_VERSION;
  window.VELK_CLIENT_TYPE = VELK_CLIENT_TYPE;
})();
