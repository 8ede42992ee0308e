// The Connected Apps page: the local proxy's status, pending pairings with
// their codes, approval, and the connected applications with revocation.
(function () {
  'use strict';

  function $(id) {
    return document.getElementById(id);
  }

  var errorText = VelkUtils.errorText;

  function invoke(cmd, args) {
    if (!window.__VELK__) return Promise.reject('The desktop shell is not available');
    return window.__VELK__.invoke(cmd, args);
  }

  var ConnectedApps = {
    pollInterval: null,
    isInitialized: false,
    _pollMs: 2000,
    _successTimer: null,
    _bound: false,
    _approving: false,

    init: async function () {
      if (this.isInitialized) return;
      this.isInitialized = true;
      this._bindHandlers();
      await this.refresh();
      this.startPolling();
    },

    refresh: function () {
      return Promise.all([this.loadProxyStatus(), this.loadPendingPairings(), this.loadConnectedApps()]);
    },

    startPolling: function () {
      this.stopPolling();
      var self = this;
      this.pollInterval = setInterval(function () {
        self.loadPendingPairings();
        self.loadProxyStatus();
      }, this._pollMs);
    },

    stopPolling: function () {
      if (this.pollInterval) clearInterval(this.pollInterval);
      this.pollInterval = null;
    },

    formatDuration: function (seconds) {
      var s = Math.floor(Number(seconds) || 0);
      if (s < 60) return s + 's';
      if (s < 3600) return Math.floor(s / 60) + 'm';
      if (s < 86400) return Math.floor(s / 3600) + 'h';
      return Math.floor(s / 86400) + 'd';
    },

    _bindHandlers: function () {
      if (this._bound) return;
      this._bound = true;
      $('refresh-pending-btn').addEventListener('click', function () { window.ConnectedApps.refresh(); });
      $('approve-pairing-btn').addEventListener('click', function () { window.ConnectedApps.approvePairing(); });
      var input = $('pairing-code-input');
      input.addEventListener('keydown', function (event) {
        if (event.key === 'Enter') {
          event.preventDefault();
          window.ConnectedApps.approvePairing();
        }
      });
      input.addEventListener('input', function () {
        var digits = input.value.replace(/[^0-9]/g, '').slice(0, 8);
        if (digits !== input.value) input.value = digits;
      });
      $('pending-pairings-list').addEventListener('click', function (event) {
        var button = event.target.closest('button[data-action="approve"]');
        if (button && this.contains(button)) window.ConnectedApps.quickApprove(button.dataset.code);
      });
      $('connected-apps-list').addEventListener('click', function (event) {
        var button = event.target.closest('button[data-action="revoke"]');
        if (button && this.contains(button)) window.ConnectedApps.revokeApp(button.dataset.appId);
      });
    },

    loadProxyStatus: async function () {
      var indicator = $('proxy-status-indicator');
      var text = indicator && indicator.querySelector('.status-text');
      try {
        var status = await invoke('get_proxy_status');
        var running = !!(status && status.running === true);
        indicator.classList.toggle('online', running);
        if (text) text.textContent = running ? 'Running' : 'Stopped';
        var auth = $('proxy-tessmar-auth');
        var configured = !!(status && status.has_tessmar_auth === true);
        auth.textContent = configured ? 'Configured' : 'Not configured';
        auth.className = 'status-value ' + (configured ? 'text-success' : 'text-muted');
      } catch (e) {
        indicator.classList.remove('online');
        if (text) text.textContent = 'Error';
      }
    },

    loadPendingPairings: async function () {
      var list = $('pending-pairings-list');
      var esc = VelkUtils.escapeHtml;
      try {
        var pending = VelkUtils.listFrom(await invoke('get_pending_pairings'));
        if (pending.length === 0) {
          list.innerHTML = '<p class="text-muted">No pending requests</p>';
          return;
        }
        list.innerHTML = pending.map(function (p) {
          return '<div class="list-item pending-pairing-item">' +
            '<div class="list-item-content">' +
            '<div class="list-item-title">' + esc(p.app_name) + '</div>' +
            '<div class="list-item-meta">Code: <strong class="pairing-code-display">' + esc(p.pairing_code) +
            '</strong> <span class="expiry-badge">Expires in ' + esc(p.seconds_remaining) + 's</span></div>' +
            '</div>' +
            '<div class="list-item-actions"><button type="button" class="btn-primary btn-sm" data-action="approve" data-code="' +
            esc(p.pairing_code) + '">Approve</button></div>' +
            '</div>';
        }).join('');
      } catch (e) {
        list.innerHTML = '<p class="text-muted error-text">Failed to load pending requests</p>';
      }
    },

    loadConnectedApps: async function () {
      var list = $('connected-apps-list');
      var esc = VelkUtils.escapeHtml;
      var self = this;
      try {
        var apps = VelkUtils.listFrom(await invoke('get_connected_apps'));
        if (apps.length === 0) {
          list.innerHTML = '<p class="text-muted">No apps connected</p>';
          return;
        }
        list.innerHTML = apps.map(function (a) {
          return '<div class="list-item connected-app-item">' +
            '<div class="list-item-content">' +
            '<div class="list-item-title"><span class="status-dot online"></span> ' + esc(a.app_name) + '</div>' +
            '<div class="list-item-meta">Connected ' + esc(self.formatDuration(a.connected_seconds_ago)) + ' ago \u2022 ' +
            esc(a.request_count) + ' requests \u2022 Active ' + esc(self.formatDuration(a.last_activity_seconds_ago)) +
            ' ago</div>' +
            '</div>' +
            '<div class="list-item-actions"><button type="button" class="btn-danger btn-sm" data-action="revoke" data-app-id="' +
            esc(a.app_id) + '">Revoke</button></div>' +
            '</div>';
        }).join('');
      } catch (e) {
        list.innerHTML = '<p class="text-muted error-text">Failed to load connected apps</p>';
      }
    },

    approvePairing: async function () {
      // One approval at a time: a second Enter or click while the command
      // runs would send the code again and show both outcomes.
      if (this._approving) return;
      var input = $('pairing-code-input');
      var button = $('approve-pairing-btn');
      var error = $('pairing-error');
      var success = $('pairing-success');
      var code = input.value.trim();
      error.textContent = '';
      success.classList.add('hidden');
      if (!/^[0-9]{8}$/.test(code)) {
        error.textContent = 'Please enter an 8-digit code';
        return;
      }
      var appId;
      this._approving = true;
      button.disabled = true;
      try {
        appId = await invoke('approve_pairing', { pairingCode: code });
      } catch (e) {
        error.textContent = errorText(e);
        return;
      } finally {
        this._approving = false;
        button.disabled = false;
      }
      input.value = '';
      success.textContent = 'Pairing approved! App ID: ' + String(appId).slice(0, 8) + '...';
      success.classList.remove('hidden');
      if (this._successTimer) clearTimeout(this._successTimer);
      this._successTimer = setTimeout(function () { success.classList.add('hidden'); }, 5000);
      await this.refresh();
    },

    quickApprove: async function (code) {
      try {
        await invoke('approve_pairing', { pairingCode: code });
      } catch (e) {
        window.alert('Failed to approve: ' + errorText(e));
        return;
      }
      await this.refresh();
    },

    revokeApp: async function (appId) {
      var yes = await VelkUtils.confirmDialog({
        title: 'Revoke App',
        message: 'Revoke this app? It will need to pair again to reconnect.',
        okLabel: 'Revoke'
      });
      if (!yes) return;
      try {
        await invoke('revoke_app', { appId: appId });
      } catch (e) {
        console.error('Failed to revoke:', errorText(e));
        return;
      }
      await this.refresh();
    }
  };

  window.ConnectedApps = ConnectedApps;
})();
