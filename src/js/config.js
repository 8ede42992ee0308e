// The Tessmar server's address and the tenant's sign-in settings; the
// download notice.
(function () {
  'use strict';

  var HTTP_REFUSED = 'HTTP URLs are not allowed \u2014 use HTTPS to prevent credential interception';

  var Config = {
    _baseUrl: null,
    _runtimeConfig: null,
    _pluginFetch: null,

    setBaseUrl: function (url) {
      var text = String(url == null ? '' : url).trim().toLowerCase();
      if (text.endsWith('/')) text = text.slice(0, -1);
      if (!text.startsWith('http://') && !text.startsWith('https://')) text = 'https://' + text;
      if (text.startsWith('http://')) {
        var host = null;
        try { host = new URL(text).hostname; } catch (e) { host = null; }
        if (host !== 'localhost' && host !== '127.0.0.1') throw new Error(HTTP_REFUSED);
      }
      this._baseUrl = text;
      return text;
    },

    getBaseUrl: function () {
      return this._baseUrl;
    },

    _findFetch: function () {
      if (this._pluginFetch) return this._pluginFetch;
      var api = window.__VELK__;
      if (api) {
        if (api.http && typeof api.http.fetch === 'function') {
          this._pluginFetch = api.http.fetch.bind(api.http);
        } else if (window.__VELK_HTTP__ && typeof window.__VELK_HTTP__.fetch === 'function') {
          this._pluginFetch = window.__VELK_HTTP__.fetch.bind(window.__VELK_HTTP__);
        }
      }
      return this._pluginFetch;
    },

    loadConfig: async function () {
      if (!this._baseUrl) throw new Error('Base URL not set. Call Config.setBaseUrl() first.');
      var plugin = this._findFetch();
      var url = this._baseUrl + '/api/pconfig';
      var init = { method: 'GET', headers: { Accept: 'application/json' } };
      var response = plugin ? await plugin(url, init) : await window.fetch(url, init);
      if (!response.ok) {
        throw new Error('Failed to load config: ' + response.status + ' ' + response.statusText);
      }
      var config = JSON.parse(await response.text());
      this._runtimeConfig = config;
      console.log('Tenant configuration loaded:', config && config.tenant);
      return config;
    },

    getConfig: function () {
      if (!this._runtimeConfig) throw new Error('Config not loaded. Call Config.loadConfig() first.');
      return this._runtimeConfig;
    },

    getAuthConfig: function () {
      var c = this.getConfig();
      return { clientId: c.spa_client_id, authority: c.authority, redirectUri: c.redirect_uri, scope: c.scope };
    },

    getTenant: function () {
      return this.getConfig().tenant;
    },

    getApiBase: function () {
      return this._baseUrl + '/api';
    },

    getTenantDomainBase: function () {
      if (!this._baseUrl) return '';
      try {
        return new URL(this._baseUrl).hostname;
      } catch (e) {
        return this._baseUrl;
      }
    },

    reset: function () {
      this._baseUrl = null;
      this._runtimeConfig = null;
    }
  };

  function ensureToastKeyframes() {
    if (document.getElementById('toast-keyframes')) return;
    var style = document.createElement('style');
    style.id = 'toast-keyframes';
    style.textContent = '@keyframes toast-in { from { opacity: 0; transform: translateY(12px); } ' +
      'to { opacity: 1; transform: translateY(0); } }';
    document.head.appendChild(style);
  }

  // Shown after the desktop saved a download; the name reveals the file.
  function showDownloadToast(filePath) {
    var path = String(filePath == null ? '' : filePath);
    var name = path.slice(path.lastIndexOf('/') + 1);
    name = name.slice(name.lastIndexOf('\\') + 1);
    ensureToastKeyframes();

    var toast = document.createElement('div');
    toast.id = 'download-toast-' + Date.now();
    toast.className = 'download-toast';
    toast.style.cssText = 'position:fixed;bottom:24px;right:24px;background:#1a1a1a;border:1px solid #333;' +
      'border-radius:8px;padding:12px 16px;max-width:420px;z-index:99999;display:flex;gap:10px;' +
      'align-items:flex-start;animation:toast-in 0.25s ease-out;';
    toast.innerHTML =
      '<span style="color:#20c997;font-size:16px">\u2713</span>' +
      '<div style="flex:1;min-width:0"><div style="font-size:13px">Downloaded</div>' +
      '<a href="#" class="download-toast-file" style="font-size:11px;color:#58a6ff;text-decoration:underline;' +
      'word-break:break-all">' + VelkUtils.escapeHtml(name) + '</a></div>' +
      '<button type="button" class="download-toast-close" style="background:none;border:none;color:#aaa;' +
      'cursor:pointer;font-size:14px">\u00D7</button>';

    toast.querySelector('.download-toast-file').addEventListener('click', function (event) {
      event.preventDefault();
      if (!window.__VELK__) return;
      window.__VELK__.invoke('reveal_file', { path: path }).catch(function (e) {
        console.warn('Could not reveal file:', e);
      });
    });
    toast.querySelector('.download-toast-close').addEventListener('click', function () {
      toast.remove();
    });
    document.body.appendChild(toast);
    setTimeout(function () {
      if (toast.parentNode) toast.remove();
    }, 6000);
    return toast;
  }

  window.Config = Config;
  window.showDownloadToast = showDownloadToast;
})();
