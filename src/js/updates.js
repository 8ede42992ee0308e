// The Updates page: the desktop application's own update through the shell's
// updater, and the Tessmar server's container update with the restart wait.
(function () {
  'use strict';

  var bound = false;
  var SAFE_TENANT = /^[A-Za-z0-9._-]+$/;
  var SAFE_IMAGE = /^[A-Za-z0-9._/:@-]+$/;
  var UNSAFE_COMMAND = 'The update command cannot be shown: the server\'s tenant or image value is missing or not safe to paste into a shell.';

  function $(id) {
    return document.getElementById(id);
  }

  var errorText = VelkUtils.errorText;

  function esc(value) {
    return VelkUtils.escapeHtml(value);
  }

  function setButton(id, disabled, label) {
    var button = $(id);
    if (!button) return;
    button.disabled = disabled;
    if (label) button.textContent = label;
  }

  // The two parts of the container, made again when something replaced them.
  function part(id) {
    var el = $(id);
    if (el) return el;
    var container = $('updates-container');
    if (!container) return null;
    if (!$('desktop-update-notice')) {
      var notice = document.createElement('div');
      notice.id = 'desktop-update-notice';
      container.insertBefore(notice, container.firstChild);
    }
    if (!$('server-update-result')) {
      var result = document.createElement('div');
      result.id = 'server-update-result';
      container.appendChild(result);
    }
    return $(id);
  }

  function latestVersion(image) {
    if (image.tag) return String(image.tag);
    if (typeof image.digest === 'string' && image.digest.length > 7) return image.digest.slice(7, 19);
    return 'unknown';
  }

  var RESTARTING = 'Tessmar is restarting after the last pull; pull again once it is back online.';

  // `restarting`: the restart wait after a pull runs, so a pull now would be ignored.
  function checkResult(data, restarting) {
    data = data || {};
    if (data.update_available === false) {
      return '<div class="update-box update-none text-muted">' + esc(data.message || 'No updates available') +
        '<div>Current Version: ' + esc(data.current_version || 'unknown') + '</div></div>';
    }
    var image = data.latest_image || {};
    var currentVersion = data.current_version || 'unknown';
    var latest = latestVersion(image);
    var published = image.pushed_at ? new Date(Number(image.pushed_at) * 1000).toLocaleString() : 'unknown';
    var html = '<div class="update-details">' +
      '<div>Current: ' + esc(currentVersion) + '</div>' +
      '<div>Latest: ' + esc(latest) + '</div>' +
      '<div>Published: ' + esc(published) + '</div>';
    if (image.size_bytes) html += '<div>Size: ' + esc((Number(image.size_bytes) / 1048576).toFixed(1)) + ' MB</div>';
    html += '</div>';
    if (latest !== currentVersion && restarting) {
      html += '<div class="success-message update-box">Update available ' +
        '<span class="text-muted update-restarting">' + esc(RESTARTING) + '</span></div>';
    } else if (latest !== currentVersion) {
      html += '<div class="success-message update-box">Update available ' +
        '<button type="button" id="pull-update-btn" class="btn-primary btn-sm">Pull Update</button></div>';
    } else {
      html += '<p class="text-muted">Running the latest version.</p>';
    }
    return html;
  }

  // The command is pasted into a shell: only plain values go in.
  function manualCommand(data) {
    var tenant = data.tenant_id;
    var image = data.full_image_uri;
    if (typeof tenant !== 'string' || !SAFE_TENANT.test(tenant) ||
        typeof image !== 'string' || !SAFE_IMAGE.test(image)) {
      return '<p class="text-muted update-command-refused">' + esc(UNSAFE_COMMAND) + '</p>';
    }
    var text = 'az containerapp update \\\n' +
      '  --resource-group rg-tessmar-' + tenant + ' \\\n' +
      '  --name $(az containerapp list -g rg-tessmar-' + tenant + ' --query "[0].name" -o tsv) \\\n' +
      '  --image ' + image;
    return '<pre class="update-command">' + esc(text) + '</pre>';
  }

  var UpdatesManager = {
    _updatingPull: false,
    // The restart wait's timings (tests shorten them).
    _firstTryMs: 15000,
    _retryMs: 10000,
    _maxTries: 30,
    _recheckMs: 2000,
    _wait: null,
    _desktopUpdate: null,
    // The desktop and server checks take turns: only the newest of each
    // kind draws, and none of a session that ended.
    _turns: VelkUtils.turns(),

    // The session ended: no check, pull or restart wait under way draws.
    reset: function () {
      this._turns.reset();
      if (this._wait) this._stopWait(this._wait);
      this._desktopUpdate = null;
    },

    loadUpdates: async function (app) {
      var container = $('updates-container');
      if (!container || !app || !app.api) return;
      container.innerHTML = '<div id="desktop-update-notice">' + VelkUtils.skeleton(1) + '</div>' +
        '<div id="server-update-result">' + VelkUtils.skeleton(1) + '</div>';
      await this.checkDesktopUpdate(app);
      await this.checkForUpdates(app);
    },

    checkDesktopUpdate: async function (app) {
      var turn = this._turns.next('desktop');
      var api = app.api;
      var notice = part('desktop-update-notice');
      var updater = window.__VELK__ && window.__VELK__.updater;
      var update = null;
      if (updater && typeof updater.check === 'function') {
        try {
          update = await updater.check();
        } catch (e) {
          console.debug('Desktop update check skipped:', errorText(e));
          update = null;
        }
      }
      if (!turn.current() || app.api !== api) return;
      notice = part('desktop-update-notice');
      if (!notice) return;
      if (!update) {
        this._desktopUpdate = null;
        notice.innerHTML = '';
        return;
      }
      this._desktopUpdate = update;
      var line = 'Version ' + esc(update.version) + ' available';
      if (update.notes) line += ' \u2014 ' + esc(update.notes);
      notice.innerHTML = '<div class="success-message update-box desktop-update">' +
        '<strong>Desktop App Update</strong>' +
        '<div class="desktop-update-line">' + line + '</div>' +
        '<button type="button" id="install-desktop-update-btn" class="btn-primary btn-sm">Install &amp; Restart</button>' +
        '</div>';
    },

    installDesktopUpdate: async function (button) {
      var update = this._desktopUpdate;
      if (!update || button.disabled) return;
      button.disabled = true;
      button.textContent = 'Installing...';
      try {
        await update.downloadAndInstall();
      } catch (e) {
        console.error('Desktop update install failed:', errorText(e));
        button.textContent = 'Install failed';
      }
    },

    checkForUpdates: async function (app) {
      var api = app && app.api;
      if (!api) return;
      var turn = this._turns.next('check');
      setButton('check-updates-btn', true, 'Checking...');
      var html;
      try {
        var data = await api.checkForUpdates();
        var wait = this._wait;
        html = checkResult(data, !!wait && wait.api === api);
      } catch (e) {
        html = '<p class="error-message">Failed to check for updates: ' + esc(errorText(e)) + '</p>';
      }
      if (turn.current() && app.api === api) {
        var target = part('server-update-result');
        if (target) target.innerHTML = html;
      }
      if (turn.current()) setButton('check-updates-btn', false, 'Check for Updates');
    },

    pullUpdate: async function (app) {
      var api = app && app.api;
      // A wait of an earlier sign-in no longer holds the pull back.
      if (this._wait && this._wait.api !== api) this._stopWait(this._wait);
      if (this._updatingPull || !api) return;
      this._updatingPull = true;
      setButton('pull-update-btn', true, 'Pulling...');
      setButton('check-updates-btn', true);
      var waiting = false;
      var html;
      try {
        var data = (await api.pullUpdate()) || {};
        if (data.auto_applied === true) {
          var newImage = (data.update_result && data.update_result.new_image) || data.full_image_uri || 'unknown';
          html = '<div class="success-message update-box">Update applied.' +
            '<div>New image: ' + esc(newImage) + '</div>' +
            '<div>Tessmar is restarting. Reconnecting automatically...</div>' +
            '<div class="spinner update-spinner"></div></div>';
          waiting = app.api === api;
        } else if (data.auto_apply_error !== undefined && data.auto_apply_error !== null) {
          html = '<div class="error-message update-box">Auto-update failed: ' + esc(errorText(data.auto_apply_error)) + '</div>' +
            '<div class="update-box update-manual">Manual fallback:' + manualCommand(data) + '</div>';
        } else {
          html = '<div class="update-box update-manual">Run in Azure CloudShell:' + manualCommand(data) + '</div>';
        }
      } catch (e) {
        html = '<p class="error-message">Failed to pull update: ' + esc(errorText(e)) + '</p>';
      }
      if (app.api === api) {
        var target = part('server-update-result');
        if (target) target.innerHTML = html;
      }
      if (waiting) this._startRestartWait(app, api);
      else this._updatingPull = false;
      setButton('check-updates-btn', false);
    },

    _stopWait: function (wait) {
      if (wait.timer) clearTimeout(wait.timer);
      wait.timer = null;
      if (this._wait === wait) {
        this._wait = null;
        this._updatingPull = false;
      }
    },

    // Tries /api/health until the restarted server answers "ok"; the pull
    // stays blocked meanwhile. It ends with the sign-in it began under.
    _startRestartWait: function (app, api) {
      var self = this;
      var wait = { api: api, timer: null, tries: 0 };
      this._wait = wait;
      var alive = function () { return self._wait === wait && app.api === api; };
      var attempt = async function () {
        wait.timer = null;
        if (!alive()) return self._stopWait(wait);
        wait.tries++;
        var ok = false;
        try {
          var health = await api.getHealth();
          ok = !!health && health.status === 'ok';
        } catch (e) {
          ok = false;
        }
        if (!alive()) return self._stopWait(wait);
        var target = part('server-update-result');
        if (ok) {
          if (target) target.innerHTML = '<div class="success-message update-box">Tessmar is back online.</div>';
          self._stopWait(wait);
          setTimeout(function () {
            if (app.api === api) self.checkForUpdates(app);
          }, self._recheckMs);
          return;
        }
        if (wait.tries >= self._maxTries) {
          if (target) {
            var line = document.createElement('p');
            line.className = 'text-muted';
            line.textContent = 'Tessmar hasn\'t come back yet. It may take a few more minutes.';
            target.appendChild(line);
          }
          self._stopWait(wait);
          return;
        }
        wait.timer = setTimeout(attempt, self._retryMs);
      };
      wait.timer = setTimeout(attempt, this._firstTryMs);
    },

  };

  function bindOnce() {
    var container = $('updates-container');
    if (bound || !container) return;
    bound = true;
    container.addEventListener('click', function (event) {
      var mgr = window.UpdatesManager;
      if (!mgr || !window.App) return;
      if (event.target.closest('#pull-update-btn')) mgr.pullUpdate(window.App);
      var install = event.target.closest('#install-desktop-update-btn');
      if (install) mgr.installDesktopUpdate(install);
    });
  }

  window.UpdatesManager = UpdatesManager;
  document.addEventListener('DOMContentLoaded', bindOnce);
})();
