'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { openPage, until, plain } = require('./support/page.js');
const { makeWorld, connect, signIn, deferred } = require('./support/world.js');

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// A signed-in administrator over a stand-in holding `world.users`.
async function usersWorld(t, whoami = { roles: ['Admin'] }) {
  const world = await makeWorld({ whoami });
  world.users = [
    { assignment_id: 'a/1', display_name: '<b>Ann</b>', email: 'ann@acme.test', role: 'Admin', principal_type: 'User' },
    { assignment_id: 'a-2', email: 'bob@acme.test', role: 'Reader', principal_type: 'User' },
    { assignment_id: 'g-3', display_name: 'Ops', role: 'Reader', principal_type: 'Group' }
  ];
  world.refuse = null;
  const refusal = () => ({ status: 400, body: { detail: world.refuse } });
  Object.assign(world.server.routes, {
    'GET /api/admin/users': () => ({ body: { users: world.users } }),
    'POST /api/admin/users/invite': (req, body) => {
      if (world.refuse) return refusal();
      const { email, role } = JSON.parse(body);
      world.users.push({ assignment_id: 'n-' + world.users.length, email, role, principal_type: 'User' });
      return { body: {} };
    }
  });
  // The id path: matched by its raw form, so an encoded "/" shows.
  const byId = (req, body, url) => {
    const m = /^\/api\/admin\/users\/([^/]+)(\/role)?$/.exec(url.pathname);
    const id = decodeURIComponent(m[1]);
    world.idPaths = (world.idPaths || []).concat(url.pathname);
    if (world.refuse) return refusal();
    if (m[2]) world.users.find((u) => u.assignment_id === id).role = JSON.parse(body).role;
    else world.users = world.users.filter((u) => u.assignment_id !== id);
    return { status: 204, body: '' };
  };
  const page = await openPage({ shell: world.shell });
  // Route the id paths through one handler.
  const routes = world.server.routes;
  for (const p of ['/api/admin/users/a%2F1', '/api/admin/users/a%2F1/role', '/api/admin/users/a-2', '/api/admin/users/a-2/role', '/api/admin/users/g-3', '/api/admin/users/g-3/role']) {
    routes['PATCH ' + p] = byId;
    routes['DELETE ' + p] = byId;
  }
  t.after(async () => { try { page.close(); } finally { await world.close(); } });
  await connect(page, world.server.base);
  await signIn(page);
  return { world, page };
}

const rows = (page) => [...page.$('users-list').querySelectorAll('.user-row')];
const row = (page, i) => rows(page)[i];
const notice = (page) => page.$('users-list').querySelector('.users-notice');

async function visit(page) {
  page.window.App.switchView('users');
  await until(() => rows(page).length > 0 || page.$('users-list').querySelector('.error-message, .text-muted:not(:empty)') &&
    !page.text('users-list').startsWith('Loading'), 3000, 'users drawn');
}

function choose(page, select, value) {
  select.value = value;
  select.dispatchEvent(new page.window.Event('change', { bubbles: true }));
}

test('the list: names as text, the group row, badges and selectors', async (t) => {
  const { world, page } = await usersWorld(t);
  await visit(page);
  assert.equal(rows(page).length, 3);
  assert.equal(page.$('users-list').querySelectorAll('b').length, 0);
  assert.equal(row(page, 0).querySelector('.list-item-title').textContent, '<b>Ann</b>');
  assert.equal(row(page, 0).querySelector('.list-item-meta').textContent, 'ann@acme.test Admin');
  assert.ok(row(page, 0).querySelector('.role-badge.role-admin'));
  assert.equal(row(page, 1).querySelector('.list-item-title').textContent, 'bob@acme.test');
  assert.equal(row(page, 2).querySelector('.list-item-meta').textContent, 'No email Reader (Group)');
  assert.ok(row(page, 2).querySelector('.role-badge.role-other'));
  assert.deepEqual(rows(page).map((r) => r.querySelector('.role-select').value), ['Admin', 'Reader', 'Reader']);
  assert.equal(row(page, 1).querySelector('.remove-user-btn').dataset.name, 'bob@acme.test');
  assert.equal(page.$('nav-users').classList.contains('hidden'), false);

  // A second visit within five minutes loads nothing; Refresh loads again.
  const loads = () => world.server.named('/api/admin/users').length;
  page.window.App.switchView('secrets');
  page.window.App.switchView('users');
  await pause(30);
  assert.equal(loads(), 1);
  page.click('refresh-users-btn');
  await until(() => loads() === 2 && rows(page).length === 3, 3000, 'refresh');

  world.users = [];
  page.click('refresh-users-btn');
  await until(() => page.text('users-list') === 'No users found. Invite someone to get started.', 3000, 'empty');
});

test('a reader opening Users: nothing changes and every visit asks again', async (t) => {
  const { world, page } = await usersWorld(t, { roles: ['Reader'] });
  const before = page.$('users-list').innerHTML;
  page.window.App.switchView('users');
  await until(() => world.server.named('/api/whoami').length === 2, 3000, 'whoami');
  page.window.App.switchView('users');
  await until(() => world.server.named('/api/whoami').length === 3, 3000, 'asked again');
  await pause(20);
  assert.equal(page.$('users-list').innerHTML, before);
  assert.equal(world.server.named('/api/admin/users').length, 0);
});

test('a failed load keeps its text until a load succeeds', async (t) => {
  const { world, page } = await usersWorld(t);
  world.server.routes['GET /api/admin/users'] = () => ({ status: 500, body: { detail: '<i>graph</i> down' } });
  await visit(page);
  assert.equal(page.text('users-list'), 'Failed to load users: <i>graph</i> down');
  assert.equal(page.$('users-list').querySelectorAll('i').length, 0);
  // The next visit tries again, and a success replaces the text.
  world.server.routes['GET /api/admin/users'] = () => ({ body: { users: world.users } });
  page.window.App.switchView('users');
  await until(() => rows(page).length === 3, 3000, 'loaded');
});

test('role change: one request, the notice, a refusal puts the selector back', async (t) => {
  const { world, page } = await usersWorld(t);
  await visit(page);
  const held = deferred();
  const routes = world.server.routes;
  const real = routes['PATCH /api/admin/users/a%2F1/role'];
  routes['PATCH /api/admin/users/a%2F1/role'] = async (...args) => { await held.promise; return real(...args); };
  const select = row(page, 0).querySelector('.role-select');
  choose(page, select, 'Reader');
  assert.equal(select.disabled, true);
  assert.equal(row(page, 0).querySelector('.remove-user-btn').disabled, true);
  // While it runs, a refresh draws the row still disabled.
  page.click('refresh-users-btn');
  await until(() => world.server.named('/api/admin/users').length === 2 && rows(page).length === 3, 3000, 'refreshed');
  assert.equal(row(page, 0).querySelector('.role-select').disabled, true);
  held.resolve();
  await until(() => notice(page), 3000, 'notice');
  assert.equal(notice(page).textContent, 'Role changed to Reader');
  assert.deepEqual(world.idPaths, ['/api/admin/users/a%2F1/role']);
  assert.equal(row(page, 0).querySelector('.role-select').value, 'Reader');
  assert.equal(row(page, 0).querySelector('.role-select').disabled, false);

  // Choosing the current role sends nothing.
  choose(page, row(page, 1).querySelector('.role-select'), 'Reader');
  await pause(20);
  assert.equal(world.idPaths.length, 1);

  world.refuse = 'Cannot demote the <b>last</b> admin';
  choose(page, row(page, 1).querySelector('.role-select'), 'Admin');
  await until(() => notice(page) && notice(page).classList.contains('error-message'), 3000, 'error notice');
  assert.equal(notice(page).textContent, 'Failed to change role: Cannot demote the <b>last</b> admin');
  assert.equal(row(page, 1).querySelector('.role-select').value, 'Reader');
  assert.equal(world.idPaths.length, 2);
});

test('an older list answer cannot undo a role just changed', async (t) => {
  const { world, page } = await usersWorld(t);
  await visit(page);
  const slow = deferred();
  const patch = deferred();
  const stale = JSON.parse(JSON.stringify(world.users));
  const loads = () => world.server.named('/api/admin/users').length;
  world.server.routes['GET /api/admin/users'] = async () => {
    if (loads() === 2) { await slow.promise; return { body: { users: stale } }; }
    return { body: { users: world.users } };
  };
  const routes = world.server.routes;
  const real = routes['PATCH /api/admin/users/a-2/role'];
  routes['PATCH /api/admin/users/a-2/role'] = async (...args) => { await patch.promise; return real(...args); };

  // The change runs; a refresh starts (slow, with the old roles); the change's own reload answers first.
  choose(page, row(page, 1).querySelector('.role-select'), 'Admin');
  page.click('refresh-users-btn');
  await until(() => loads() === 2, 3000, 'slow load');
  patch.resolve();
  await until(() => notice(page), 3000, 'changed');
  assert.equal(row(page, 1).querySelector('.role-select').value, 'Admin');
  slow.resolve();
  await pause(50);
  assert.equal(row(page, 1).querySelector('.role-select').value, 'Admin');
  assert.equal(notice(page).textContent, 'Role changed to Admin');
});

test('removal: inline confirmation, Cancel, Yes, a refusal', async (t) => {
  const { world, page } = await usersWorld(t);
  await visit(page);
  row(page, 0).querySelector('.remove-user-btn').click();
  const actions = row(page, 0).querySelector('.user-actions');
  assert.equal(actions.textContent, 'Remove?YesCancel');
  actions.querySelector('.cancel-remove-btn').click();
  assert.ok(row(page, 0).querySelector('.remove-user-btn'));
  assert.equal(world.idPaths, undefined);

  world.refuse = 'Not <i>allowed</i>';
  row(page, 1).querySelector('.remove-user-btn').click();
  row(page, 1).querySelector('.confirm-remove-btn').click();
  await until(() => notice(page), 3000, 'refusal');
  assert.equal(notice(page).textContent, 'Failed to remove user: Not <i>allowed</i>');
  assert.equal(rows(page).length, 3);
  assert.ok(row(page, 1).querySelector('.remove-user-btn'));

  world.refuse = null;
  row(page, 0).querySelector('.remove-user-btn').click();
  const yes = row(page, 0).querySelector('.confirm-remove-btn');
  yes.click();
  yes.click();
  await until(() => notice(page) && notice(page).classList.contains('success-message'), 3000, 'removed');
  assert.equal(notice(page).textContent, 'Removed <b>Ann</b>');
  assert.equal(rows(page).length, 2);
  assert.deepEqual(world.idPaths, ['/api/admin/users/a-2', '/api/admin/users/a%2F1']);
});

test('invite: the form, its notice, the refusal below the form', async (t) => {
  const { world, page } = await usersWorld(t);
  await visit(page);
  page.click('invite-user-btn');
  assert.equal(page.$('invite-user-section').classList.contains('hidden'), false);
  assert.equal(page.document.activeElement.id, 'invite-email');
  assert.equal(page.$('invite-email').required, true);
  assert.equal(page.$('invite-email').type, 'email');
  assert.deepEqual([...page.$('invite-role').options].map((o) => o.value), ['Reader', 'Admin']);
  const form = page.$('invite-user-form');
  const submit = () => form.dispatchEvent(new page.window.Event('submit', { bubbles: true, cancelable: true }));

  page.$('invite-email').value = '   ';
  submit();
  await pause(20);
  assert.equal(world.server.named('/api/admin/users/invite').length, 0);

  world.refuse = 'Domain <b>blocked</b>';
  page.$('invite-email').value = 'eve@other.test';
  page.$('invite-role').value = 'Admin';
  submit();
  assert.equal(form.querySelector('button[type="submit"]').textContent, 'Inviting...');
  await until(() => form.querySelector('.invite-error'), 3000, 'refusal');
  assert.equal(form.querySelector('.invite-error').textContent, 'Domain <b>blocked</b>');
  assert.equal(form.querySelector('button[type="submit"]').textContent, 'Send Invitation');
  assert.equal(form.querySelector('button[type="submit"]').disabled, false);
  submit();
  await until(() => world.server.named('/api/admin/users/invite').length === 2, 3000, 'second refusal');
  await pause(20);
  assert.equal(form.querySelectorAll('.invite-error').length, 1);

  world.refuse = null;
  submit();
  await until(() => notice(page), 3000, 'invited');
  assert.equal(notice(page).textContent, 'Invited eve@other.test as Admin');
  assert.ok(page.$('invite-user-section').classList.contains('hidden'));
  assert.equal(rows(page).length, 4);
  assert.deepEqual(plain(JSON.parse(world.server.named('/api/admin/users/invite')[2].body)), { email: 'eve@other.test', role: 'Admin' });

  page.click('invite-user-btn');
  page.click('cancel-invite-btn');
  assert.ok(page.$('invite-user-section').classList.contains('hidden'));
});

test('notices: each timer removes only its own box; a new manager acts once', async (t) => {
  const { world, page } = await usersWorld(t);
  await visit(page);
  const mgr = page.window.usersManager;
  const timers = [];
  const realSetTimeout = page.window.setTimeout;
  page.window.setTimeout = (fn, ms) => { timers.push({ fn, ms }); return 0; };
  mgr.showNotice('first', false);
  mgr.render();
  mgr.showNotice('second <b>', true);
  page.window.setTimeout = realSetTimeout;
  assert.deepEqual(timers.map((x) => x.ms), [3000, 6000]);
  timers[0].fn();
  assert.equal(notice(page).textContent, 'second <b>');
  timers[1].fn();
  assert.equal(notice(page), null);

  // After refreshes that replace the manager, a click acts once.
  page.click('refresh-cache-btn');
  await until(() => page.window.usersManager && page.window.usersManager !== mgr && rows(page).length === 3, 3000, 'new manager');
  page.click('refresh-cache-btn');
  await until(() => world.server.named('/api/admin/users').length === 3 && rows(page).length === 3, 3000, 'again');
  choose(page, row(page, 1).querySelector('.role-select'), 'Admin');
  await until(() => notice(page), 3000, 'changed');
  await pause(30);
  assert.deepEqual(world.idPaths, ['/api/admin/users/a-2/role']);
});
