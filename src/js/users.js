// The Users page: the tenant's role assignments, invitations, role changes
// and removals, for administrators.
(function () {
  'use strict';

  var bound = false;
  // The turns of every Users manager: the invite form outlives the manager
  // that drew it when the header's refresh makes the next one.
  var AREA = VelkUtils.turns();

  function $(id) {
    return document.getElementById(id);
  }

  var errorText = VelkUtils.errorText;

  function current() {
    return window.usersManager || null;
  }

  function userName(user) {
    return user.display_name || user.email || '';
  }

  class UsersManager {
    constructor(api) {
      this.api = api;
      this.users = [];
      this.userRoles = [];
      this._lastLoaded = 0;
      this._cacheTTL = 300000;
      // List loads take turns: only the latest draws, and only while the
      // page holds this manager. Each invite form opening takes one too.
      var self = this;
      this._turns = AREA.owned(function () { return current() === self; });
      this._loadError = null;
      // Assignment ids with a change or removal on its way.
      this._busy = {};
    }

    async init() {
      if (this._lastLoaded && Date.now() - this._lastLoaded < this._cacheTTL) return;
      var whoami = null;
      try {
        whoami = await this.api.getWhoami();
      } catch (e) {
        whoami = null;
      }
      this.userRoles = whoami && Array.isArray(whoami.roles) ? whoami.roles : [];
      if (this.userRoles.indexOf('Admin') === -1) return;
      var drawn = await this.loadUsers();
      this._bindHandlers();
      if (drawn) this.render();
      var nav = $('nav-users');
      if (nav) nav.classList.remove('hidden');
      if (drawn && this._loadError === null) this._lastLoaded = Date.now();
    }

    invalidate() {
      this._lastLoaded = 0;
    }

    reset() {
      this._turns.reset();
    }

    // Resolves true when this load is still the latest (its result may be drawn).
    async loadUsers() {
      var turn = this._turns.next('load');
      var list = $('users-list');
      if (list && turn.current()) list.innerHTML = '<p class="text-muted">Loading users...</p>';
      var data;
      try {
        data = await this.api.request('/api/admin/users');
      } catch (e) {
        if (!turn.current()) return false;
        this.users = [];
        this._loadError = errorText(e);
        return true;
      }
      if (!turn.current()) return false;
      this.users = VelkUtils.listFrom(data && data.users);
      this._loadError = null;
      return true;
    }

    async reload() {
      var drawn = await this.loadUsers();
      if (drawn) this.render();
      return drawn;
    }

    render() {
      var list = $('users-list');
      if (!list || !this._turns.alive()) return;
      var esc = VelkUtils.escapeHtml;
      if (this._loadError !== null) {
        list.innerHTML = '<p class="error-message">Failed to load users: ' + esc(this._loadError) + '</p>';
        return;
      }
      if (this.users.length === 0) {
        list.innerHTML = '<p class="text-muted">No users found. Invite someone to get started.</p>';
        return;
      }
      var busy = this._busy;
      list.innerHTML = this.users.map(function (user) {
        user = user || {};
        var id = user.assignment_id;
        var role = user.role;
        var disabled = busy[id] ? ' disabled' : '';
        var badge = '<span class="role-badge ' + (role === 'Admin' ? 'role-admin' : 'role-other') + '">' +
          esc(role || 'None') + '</span>';
        var group = user.principal_type === 'Group' ? ' <span class="text-muted user-group">(Group)</span>' : '';
        var options = ['Reader', 'Admin'].map(function (r) {
          return '<option value="' + r + '"' + (r === role ? ' selected' : '') + '>' + r + '</option>';
        }).join('');
        return '<div class="list-item user-row" data-assignment-id="' + esc(id) + '">' +
          '<div class="list-item-content">' +
          '<div class="list-item-title">' + esc(user.display_name || user.email || 'Unknown') + '</div>' +
          '<div class="list-item-meta">' + esc(user.email || 'No email') + ' ' + badge + group + '</div>' +
          '</div>' +
          '<div class="list-item-actions user-actions">' +
          '<select class="role-select" data-assignment-id="' + esc(id) + '" data-current-role="' + esc(role) + '"' +
          disabled + '>' + options + '</select>' +
          '<button type="button" class="btn-danger btn-sm remove-user-btn" data-assignment-id="' + esc(id) +
          '" data-name="' + esc(userName(user)) + '"' + disabled + '>Remove</button>' +
          '</div></div>';
      }).join('');
    }

    // A plain-text notice on top of the list; its timer removes only its own box.
    showNotice(text, isError) {
      var list = $('users-list');
      if (!list || !this._turns.alive()) return;
      var box = document.createElement('div');
      box.className = (isError ? 'error-message' : 'success-message') + ' users-notice';
      box.textContent = text;
      list.insertBefore(box, list.firstChild);
      setTimeout(function () { box.remove(); }, isError ? 6000 : 3000);
    }

    showInviteForm() {
      var section = $('invite-user-section');
      var container = $('invite-user-form-container');
      if (!section || !container) return;
      container.innerHTML =
        '<form id="invite-user-form">' +
        '<div class="form-group"><label for="invite-email">Email Address</label>' +
        '<p class="help-text">Any email \u2014 internal users or external (Gmail, Outlook, etc.) via B2B invitation.</p>' +
        '<input type="email" id="invite-email" required placeholder="name@example.com"></div>' +
        '<div class="form-group"><label for="invite-role">Role</label>' +
        '<p class="help-text">Reader = read-only queries. Admin = full access + user management.</p>' +
        '<select id="invite-role"><option value="Reader">Reader</option><option value="Admin">Admin</option></select></div>' +
        '<button type="submit" class="btn-primary">Send Invitation</button>' +
        '</form>';
      this._turns.next('form');
      section.classList.remove('hidden');
      $('invite-email').focus();
    }

    hideInviteForm() {
      this._turns.end('form');
      var section = $('invite-user-section');
      if (section) section.classList.add('hidden');
    }

    async invite(form) {
      var email = form.querySelector('#invite-email').value.trim();
      if (!email) return;
      var role = form.querySelector('#invite-role').value;
      var button = form.querySelector('button[type="submit"]');
      // The invitation ends in its sign-in, through whichever manager holds
      // the area by then, and closes only the form it was typed into.
      var done = VelkUtils.signIn();
      var own = this._turns.latest('form');
      button.disabled = true;
      button.textContent = 'Inviting...';
      try {
        await this.api.request('/api/admin/users/invite', {
          method: 'POST',
          body: JSON.stringify({ email: email, role: role })
        });
        if (!done.current()) return;
        var m = current();
        if (m) await m.reload();
        if (own.open()) this.hideInviteForm();
        if (m) m.showNotice('Invited ' + email + ' as ' + role, false);
      } catch (e) {
        if (!own.open()) return;
        var box = form.querySelector('.invite-error');
        if (!box) {
          box = document.createElement('div');
          box.className = 'error-message invite-error';
          form.appendChild(box);
        }
        box.textContent = errorText(e);
      } finally {
        button.disabled = false;
        button.textContent = 'Send Invitation';
      }
    }

    changeRole(select) {
      var id = select.dataset.assignmentId;
      var role = select.value;
      if (role === select.dataset.currentRole) return;
      return this._rowAction(id, select, function (segment) {
        return { path: '/api/admin/users/' + segment + '/role', method: 'PATCH', body: JSON.stringify({ role: role }) };
      }, 'Role changed to ' + role, 'Failed to change role: ');
    }

    askRemove(button) {
      var actions = button.closest('.user-actions');
      if (!actions) return;
      var esc = VelkUtils.escapeHtml;
      var id = button.dataset.assignmentId;
      var name = button.dataset.name;
      actions.innerHTML = '<span class="remove-confirm-text">Remove?</span>' +
        '<button type="button" class="btn-danger btn-sm confirm-remove-btn" data-assignment-id="' + esc(id) +
        '" data-name="' + esc(name) + '">Yes</button>' +
        '<button type="button" class="btn-secondary btn-sm cancel-remove-btn">Cancel</button>';
    }

    remove(button) {
      return this._rowAction(button.dataset.assignmentId, button, function (segment) {
        return { path: '/api/admin/users/' + segment, method: 'DELETE' };
      }, 'Removed ' + button.dataset.name, 'Failed to remove user: ');
    }

    // One request for a row at a time; success reloads the list, a refusal
    // draws it again (putting the row back) under the error notice.
    async _rowAction(id, control, makeRequest, doneText, failPrefix) {
      if (this._busy[id]) return;
      this._setRowBusy(id, control, true);
      var done = VelkUtils.signIn();
      var m;
      try {
        var req = makeRequest(VelkUtils.pathSegment(id));
        await this.api.request(req.path, { method: req.method, body: req.body });
      } catch (e) {
        this._setRowBusy(id, control, false);
        m = done.holder(current);
        if (m) {
          m.render();
          m.showNotice(failPrefix + errorText(e), true);
        }
        return;
      }
      this._setRowBusy(id, control, false);
      m = done.holder(current);
      if (!m) return;
      await m.reload();
      m.showNotice(doneText, false);
    }

    // Disables the row's controls (and keeps them disabled across re-renders).
    _setRowBusy(id, control, on) {
      if (on) this._busy[id] = true;
      else delete this._busy[id];
      var row = control.closest('.user-row');
      if (!row) return;
      var controls = row.querySelectorAll('select, button');
      for (var i = 0; i < controls.length; i++) controls[i].disabled = on;
    }

    _bindHandlers() {
      if (bound) return;
      bound = true;
      var list = $('users-list');
      list.addEventListener('change', function (event) {
        var select = event.target.closest('.role-select');
        var mgr = current();
        if (select && list.contains(select) && mgr) mgr.changeRole(select);
      });
      list.addEventListener('click', function (event) {
        var mgr = current();
        if (!mgr) return;
        var button = event.target.closest('button');
        if (!button || !list.contains(button) || button.disabled) return;
        if (button.classList.contains('remove-user-btn')) mgr.askRemove(button);
        else if (button.classList.contains('confirm-remove-btn')) mgr.remove(button);
        else if (button.classList.contains('cancel-remove-btn')) mgr.render();
      });
      var container = $('invite-user-form-container');
      container.addEventListener('submit', function (event) {
        var form = event.target.closest('#invite-user-form');
        if (!form) return;
        event.preventDefault();
        var mgr = current();
        if (mgr) mgr.invite(form);
      });
      $('invite-user-btn').addEventListener('click', function () {
        var mgr = current();
        if (mgr) mgr.showInviteForm();
      });
      $('cancel-invite-btn').addEventListener('click', function () {
        var mgr = current();
        if (mgr) mgr.hideInviteForm();
      });
      $('refresh-users-btn').addEventListener('click', function () {
        var mgr = current();
        if (mgr) mgr.reload();
      });
    }
  }

  window.UsersManager = UsersManager;
})();
