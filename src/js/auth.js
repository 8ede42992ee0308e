// Sign-in: our own authorization-code flow with PKCE in the system browser.
// The identity library is used only for its account cache.
(function () {
  'use strict';

  var SESSION_TOKENS = ['access_token', 'id_token', 'refresh_token'];
  var STATE_MISMATCH = 'State mismatch - possible CSRF attack';

  function hasShell() {
    return !!window.__VELK__;
  }

  // Desktop commands reject with their error text; pages want Error objects.
  function asError(e) {
    if (e instanceof Error) return e;
    return new Error(VelkUtils.errorText(e));
  }

  function invoke(cmd, args) {
    return window.__VELK__.invoke(cmd, args).catch(function (e) { throw asError(e); });
  }

  function base64url(bytes) {
    var s = '';
    for (var i = 0; i < bytes.length; i++) s += String.fromCharCode(bytes[i]);
    return btoa(s).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
  }

  function randomBase64url(n) {
    var bytes = new Uint8Array(n);
    window.crypto.getRandomValues(bytes);
    return base64url(bytes);
  }

  function sleep(ms) {
    return new Promise(function (resolve) { setTimeout(resolve, ms); });
  }

  function findLibrary() {
    if (typeof window.PublicClientApplication === 'function') return window.PublicClientApplication;
    if (window.msal && typeof window.msal.PublicClientApplication === 'function') return window.msal.PublicClientApplication;
    return null;
  }

  var Auth = {
    msalInstance: null,
    account: null,
    initialized: false,
    config: null,
    authResolve: null,
    authReject: null,
    _oauthRedirectUri: null,
    // Each sign-in attempt has a number; completions of older ones are dropped.
    _attempt: 0,
    _libraryTries: 50,
    _libraryDelayMs: 100,

    init: async function (config) {
      if (!config) throw new Error('Auth config is required');
      this.config = config;
      var Library = null;
      for (var i = 0; i < this._libraryTries; i++) {
        Library = findLibrary();
        if (Library) break;
        await sleep(this._libraryDelayMs);
      }
      if (!Library) throw new Error('MSAL library not loaded');

      this.msalInstance = new Library({
        auth: { clientId: config.clientId, authority: config.authority, redirectUri: config.redirectUri },
        cache: { cacheLocation: 'localStorage', storeAuthStateInCookie: false },
        system: {
          loggerOptions: {
            logLevel: 1,
            piiLoggingEnabled: false,
            loggerCallback: function (level, message, containsPii) {
              if (containsPii) return;
              if (level === 0) console.error(message);
              else if (level === 1) console.warn(message);
            }
          }
        }
      });
      await this.msalInstance.initialize();
      this.initialized = true;

      var accounts = this.msalInstance.getAllAccounts();
      if (accounts && accounts.length > 0) {
        this.account = accounts[0];
        this.msalInstance.setActiveAccount(accounts[0]);
      }
      return this.isAuthenticated();
    },

    // A cached account alone is not a sign-in: every call needs the token too.
    isAuthenticated: function () {
      return !!this.msalInstance && !!this.account && !!sessionStorage.getItem('access_token');
    },

    _makeVerifier: function () { return randomBase64url(32); },
    _makeState: function () { return randomBase64url(16); },

    _makeChallenge: async function (verifier) {
      var digest = await window.crypto.subtle.digest('SHA-256', new TextEncoder().encode(verifier));
      return base64url(new Uint8Array(digest));
    },

    _scopes: function () {
      return ['openid', 'profile', 'offline_access', this.config.scope];
    },

    _buildAuthUrl: async function (redirectUri) {
      var verifier = this._makeVerifier();
      var challenge = await this._makeChallenge(verifier);
      var state = this._makeState();
      localStorage.setItem('pkce_code_verifier', verifier);
      localStorage.setItem('auth_state', state);
      var params = new URLSearchParams();
      params.append('client_id', this.config.clientId);
      params.append('response_type', 'code');
      params.append('redirect_uri', redirectUri);
      params.append('scope', this._scopes().join(' '));
      params.append('state', state);
      params.append('code_challenge', challenge);
      params.append('code_challenge_method', 'S256');
      params.append('prompt', 'select_account');
      return this.config.authority + '/oauth2/v2.0/authorize?' + params.toString();
    },

    // Both values must be present and equal; two missing values do not match.
    _checkState: function (received) {
      var stored = localStorage.getItem('auth_state');
      if (!stored || !received || stored !== received) throw new Error(STATE_MISMATCH);
    },

    _settlePending: function (ok, value) {
      var resolve = this.authResolve;
      var reject = this.authReject;
      this.authResolve = null;
      this.authReject = null;
      if (ok && resolve) resolve(value);
      if (!ok && reject) reject(value);
    },

    // Ends the running attempt: its completion no longer stores anything.
    cancelLogin: function () {
      this._attempt++;
      this._settlePending(false, new Error('Sign-in cancelled'));
    },

    login: async function () {
      if (!this.initialized) throw new Error('Auth not initialized');
      this.cancelLogin();
      var attempt = this._attempt;

      if (hasShell()) {
        try {
          var port = await invoke('start_oauth_listener');
          var redirect = 'http://localhost:' + port;
          this._oauthRedirectUri = redirect;
          var autoUrl = await this._buildAuthUrl(redirect);
          await window.__VELK__.opener.open(autoUrl);
          var completion = this._completeAutomatic(attempt, redirect);
          completion.catch(function () {});
          return { mode: 'auto', promise: completion };
        } catch (e) {
          console.warn('Automatic sign-in unavailable, using the pasted callback URL:', asError(e).message);
          this._oauthRedirectUri = null;
        }
      }

      var url = await this._buildAuthUrl(this.config.redirectUri);
      this._oauthRedirectUri = null;
      var self = this;
      var promise = new Promise(function (resolve, reject) {
        self.authResolve = resolve;
        self.authReject = reject;
      });
      promise.catch(function () {});
      if (hasShell()) {
        await window.__VELK__.opener.open(url);
      } else {
        window.open(url, '_blank');
      }
      return { mode: 'manual', promise: promise };
    },

    _completeAutomatic: async function (attempt, redirect) {
      var result = await invoke('wait_for_oauth_callback');
      if (attempt !== this._attempt) throw new Error('Sign-in superseded');
      this._checkState(result && result.state);
      var tokens = await invoke('exchange_oauth_code', {
        req: {
          token_endpoint: this.config.authority + '/oauth2/v2.0/token',
          client_id: this.config.clientId,
          code: result.code,
          redirect_uri: redirect,
          code_verifier: localStorage.getItem('pkce_code_verifier')
        }
      });
      if (attempt !== this._attempt) throw new Error('Sign-in superseded');
      this._finish(tokens);
      return true;
    },

    handleCallback: async function (callbackUrl) {
      try {
        var url = new URL(callbackUrl);
        var code = url.searchParams.get('code');
        var state = url.searchParams.get('state');
        var error = url.searchParams.get('error');
        if (error) throw new Error(url.searchParams.get('error_description') || error);
        this._checkState(state);
        if (!code) throw new Error('No authorization code in callback');
        var attempt = this._attempt;
        var tokens = this._oauthRedirectUri
          ? await this._exchangeNative(code, this._oauthRedirectUri)
          : await this._exchangeInPage(code);
        if (attempt !== this._attempt) throw new Error('Sign-in superseded');
        this._finish(tokens);
        this._settlePending(true, true);
        return true;
      } catch (e) {
        var err = asError(e);
        this._settlePending(false, err);
        throw err;
      }
    },

    // A code issued for the loop-back address is redeemed with that address.
    _exchangeNative: function (code, redirect) {
      if (!hasShell()) return Promise.reject(new Error('Token exchange failed'));
      return invoke('exchange_oauth_code', {
        req: {
          token_endpoint: this.config.authority + '/oauth2/v2.0/token',
          client_id: this.config.clientId,
          code: code,
          redirect_uri: redirect,
          code_verifier: localStorage.getItem('pkce_code_verifier')
        }
      });
    },

    _exchangeInPage: async function (code) {
      var form = new URLSearchParams();
      form.append('client_id', this.config.clientId);
      form.append('grant_type', 'authorization_code');
      form.append('code', code);
      form.append('redirect_uri', this.config.redirectUri);
      form.append('code_verifier', localStorage.getItem('pkce_code_verifier') || '');
      var response = await window.fetch(this.config.authority + '/oauth2/v2.0/token', {
        method: 'POST',
        headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
        body: form.toString()
      });
      var text = await response.text();
      if (!response.ok) {
        var description = null;
        try { description = JSON.parse(text).error_description; } catch (e) { description = null; }
        throw new Error(description || 'Token exchange failed');
      }
      return JSON.parse(text);
    },

    _finish: function (tokens) {
      this.account = this._parseIdToken(tokens.id_token);
      sessionStorage.setItem('access_token', tokens.access_token);
      sessionStorage.setItem('id_token', tokens.id_token);
      if (tokens.refresh_token) sessionStorage.setItem('refresh_token', tokens.refresh_token);
      else sessionStorage.removeItem('refresh_token');
      localStorage.removeItem('pkce_code_verifier');
      localStorage.removeItem('auth_state');
      this._oauthRedirectUri = null;
    },

    _parseIdToken: function (idToken) {
      var part = String(idToken).split('.')[1];
      var b64 = part.replace(/-/g, '+').replace(/_/g, '/').replace(/=+$/, '');
      while (b64.length % 4) b64 += '=';
      var binary = atob(b64);
      var bytes = new Uint8Array(binary.length);
      for (var i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
      var claims = JSON.parse(new TextDecoder('utf-8').decode(bytes));
      return {
        username: claims.preferred_username || claims.email,
        name: claims.name,
        tenantId: claims.tid,
        homeAccountId: claims.oid
      };
    },

    getAccessToken: function () {
      var token = sessionStorage.getItem('access_token');
      if (token === null) throw new Error('Not authenticated');
      return token;
    },

    getUserInfo: function () {
      if (!this.account) return null;
      return { email: this.account.username || 'Unknown', name: this.account.name || 'Unknown User' };
    },

    _removeTokens: function () {
      SESSION_TOKENS.forEach(function (key) {
        sessionStorage.removeItem(key);
        localStorage.removeItem(key);
      });
    },

    logout: function () {
      this.cancelLogin();
      SESSION_TOKENS.forEach(function (key) { sessionStorage.removeItem(key); });
      var instance = this.msalInstance;
      if (instance && typeof instance.clearCache === 'function') {
        (instance.getAllAccounts() || []).forEach(function (account) {
          Promise.resolve(instance.clearCache({ account: account })).catch(function (e) {
            console.warn('Could not clear the account cache:', asError(e).message);
          });
        });
      }
      this.account = null;
      this._oauthRedirectUri = null;
      SESSION_TOKENS.forEach(function (key) { localStorage.removeItem(key); });
    },

    reset: function () {
      this.cancelLogin();
      this.msalInstance = null;
      this.account = null;
      this.initialized = false;
      this.config = null;
      this._oauthRedirectUri = null;
      this._removeTokens();
    }
  };

  window.Auth = Auth;
})();
