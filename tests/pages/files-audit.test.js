'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { openPage, until, plain } = require('./support/page.js');
const { deferred, signedInPage, signIn } = require('./support/world.js');

async function signedIn(t, { routes = {}, shell = true, prepare } = {}) {
  const { world, page } = await signedInPage(t, { routes, prepare });
  if (!shell) delete page.window.__VELK__;
  return { world, page, server: world.server, w: page.window };
}

const file = (i, extra = {}) => ({ file_id: 'f' + i, file_name: 'file' + i + '.csv', file_type: 'csv', file_size_bytes: 1536,
  created_at: '2024-01-02T03:04:05Z', direction: 'output', pipeline_id: 'p1', pipeline_name: 'Sales', ...extra });

test('files page: query, counter, grouping and paging', async (t) => {
  const page = await openPage({ shell: null });
  t.after(() => page.close());
  const m = new page.window.FilesManager(null);
  const queries = [
    [{}, '/api/pipelines/files?limit=100&offset=0'],
    [{ currentPage: 2 }, '/api/pipelines/files?limit=100&offset=200'],
    [{ directionFilter: 'upload' }, '/api/pipelines/files?limit=100&offset=0&direction=upload'],
    [{ searchQuery: 'q 1 é&x', directionFilter: 'output', currentPage: 1 },
      '/api/pipelines/files?limit=100&offset=100&direction=output&search=q%201%20%C3%A9%26x']
  ];
  for (const [state, expected] of queries) {
    Object.assign(m, { currentPage: 0, directionFilter: '', searchQuery: '' }, state);
    assert.equal(m.buildQuery(), expected, JSON.stringify(state));
  }
  const counters = [[0, 0, '0 files'], [1, 0, '1 file'], [100, 0, '100 files'], [101, 0, '101 files \u00B7 Page 1 of 2'], [250, 2, '250 files \u00B7 Page 3 of 3']];
  for (const [total, p, expected] of counters) assert.equal(m.counterText(total, p), expected, String(total));

  const groups = m.groupFiles([file(1, { pipeline_id: 'b', pipeline_name: undefined }), file(2, { pipeline_id: 'a' }), file(3, { pipeline_id: 'b' })]);
  assert.deepEqual(plain(groups.map((g) => [g.id, g.name, g.files.map((f) => f.file_id)])),
    [['b', 'b', ['f1', 'f3']], ['a', 'Sales', ['f2']]]);
});

test('files page: a file type that names a page class draws the default badge', async (t) => {
  const types = ['modal', 'hidden', 'csv', 'CSV'];
  const { page, w } = await signedIn(t, {
    routes: { 'GET /api/pipelines/files': () => ({ body: { files: types.map((type, i) => file(i, { file_type: type })), total: types.length } }) }
  });
  w.App.switchView('files');
  await until(() => w.filesManager && w.filesManager._lastLoaded, 3000, 'files loaded');
  const badges = [...page.$('files-list').querySelectorAll('.file-type-badge')];
  assert.deepEqual(badges.map((b) => [b.className, b.textContent]), [
    ['file-type-badge txt', 'modal'], ['file-type-badge txt', 'hidden'], ['file-type-badge csv', 'csv'], ['file-type-badge csv', 'csv']]);
  assert.equal(page.$('files-list').querySelectorAll('.modal, .hidden').length, 0);
});

test('files page: drawing, stale answers, typing during a search, collapsed groups across pages', async (t) => {
  const held = [];
  const { page, server, w } = await signedIn(t, {
    routes: {
      'GET /api/pipelines/files': (req, body, url) => {
        const offset = Number(url.searchParams.get('offset'));
        const search = url.searchParams.get('search');
        const answer = {
          files: search === 'old' ? [file(9, { file_name: 'stale.csv' })]
            : [file(offset + 1), file(offset + 2, { pipeline_id: 'p2', pipeline_name: '<b>Ops</b>', file_type: undefined, direction: 'upload', step_name: 'load' })],
          total: 101
        };
        if (search === 'old' || search === 'held') {
          const d = deferred();
          held.push(d);
          return d.promise.then(() => ({ body: answer }));
        }
        return { body: answer };
      },
      'GET /api/pipelines': () => ({ body: { pipelines: [{ pipeline_id: 'u1', pipeline_name: 'Upload me', trigger_type: 'file_upload' },
        { pipeline_id: 'u2', pipeline_name: 'Manual', trigger_type: 'manual' }, { pipeline_id: 'u3', trigger_type: 'manual', accepts_file_upload: true }] } })
    }
  });
  w.App.switchView('files');
  await until(() => w.filesManager && w.filesManager._lastLoaded && page.$('files-pipeline-select').options.length > 1, 3000, 'files loaded');
  const m = w.filesManager;
  assert.equal(page.text('files-counter'), '101 files \u00B7 Page 1 of 2');
  assert.deepEqual([...page.$('files-pipeline-select').options].map((o) => [o.value, o.textContent]),
    [['', '-- Select pipeline --'], ['u1', 'Upload me'], ['u3', 'u3']]);
  const headers = page.document.querySelectorAll('.files-group-header');
  assert.equal(headers.length, 2);
  assert.match(headers[1].textContent, /<b>Ops<\/b>/);
  assert.equal(page.$('files-list').querySelectorAll('b').length, 0);
  const untyped = page.document.querySelectorAll('.files-group-body')[1];
  assert.equal(untyped.querySelector('.file-type-badge').textContent, 'txt');
  assert.match(untyped.querySelector('.run-file-meta').textContent, /^ 1\.5 KB .* Step: load$/);
  assert.equal(page.$('files-prev-page').disabled, true);

  // A collapsed group stays collapsed on the next page.
  headers[1].click();
  assert.ok(page.document.querySelectorAll('.files-group-body')[1].classList.contains('hidden'));
  page.click('files-next-page');
  await until(() => page.text('files-counter') === '101 files \u00B7 Page 2 of 2', 3000, 'page 2');
  await until(() => page.document.querySelector('.run-file-name') && page.document.querySelector('.run-file-name').textContent.startsWith('file101'), 3000, 'page 2 drawn');
  assert.ok(page.document.querySelectorAll('.files-group-body')[1].classList.contains('hidden'));
  assert.equal(page.$('files-next-page').disabled, true);

  // Typing while a search is held keeps text and focus; an older answer is not drawn.
  m._searchDelayMs = 10;
  const input = page.$('files-search-input');
  input.focus();
  input.value = 'old';
  input.dispatchEvent(new w.Event('input', { bubbles: true }));
  await until(() => held.length === 1, 3000, 'old search held');
  assert.equal(page.$('files-search-input'), input);
  input.value = 'held';
  input.dispatchEvent(new w.Event('input', { bubbles: true }));
  await until(() => held.length === 2, 3000, 'second search held');
  input.value = 'held more';
  assert.equal(page.document.activeElement, input);
  held[1].resolve();
  await until(() => m.files.length === 2 && m.searchQuery === 'held', 3000, 'newer drawn');
  held[0].resolve();
  await new Promise((r) => setTimeout(r, 50));
  assert.ok(!page.text('files-list').includes('stale.csv'));
  assert.equal(page.$('files-search-input'), input);
  assert.equal(input.value, 'held more');
  assert.equal(page.document.activeElement, input);
  input.dispatchEvent(new w.Event('input', { bubbles: true }));
  await until(() => server.requests.some((r) => r.url.includes('search=held%20more')), 3000, 'next query has all the text');

  // A dropped manager's pending search does nothing.
  const before = server.requests.length;
  input.value = 'after refresh';
  input.dispatchEvent(new w.Event('input', { bubbles: true }));
  w.filesManager = null;
  await new Promise((r) => setTimeout(r, 60));
  assert.equal(server.requests.filter((r) => r.url.includes('after')).length, 0);
  assert.ok(server.requests.length >= before);
});

test('files page: a failed load is not cached; the next visit loads again', async (t) => {
  let fail = true;
  const { page, w } = await signedIn(t, {
    routes: {
      'GET /api/pipelines/files': () => (fail ? { status: 500, body: { detail: '<i>no</i>' } } : { body: { files: [], total: 0 } }),
      'GET /api/pipelines': () => ({ body: [] })
    }
  });
  w.App.switchView('files');
  await until(() => page.text('files-list').includes('Failed to load files'), 3000, 'failure');
  assert.match(page.text('files-list'), /Failed to load files: <i>no<\/i>/);
  assert.equal(w.filesManager._lastLoaded, 0);
  fail = false;
  w.App.switchView('files');
  await until(() => page.text('files-list').includes('No files found.'), 3000, 'reloaded');
  assert.equal(page.text('files-counter'), '0 files');
});

test('files page: after a refresh or a new sign-in, and after a failed load, the bar and counter say what the list shows', async (t) => {
  let fail = false;
  const { page, w } = await signedIn(t, {
    routes: {
      'GET /api/pipelines/files': (req, body, url) => (fail ? { status: 500, body: { detail: 'down' } }
        : url.searchParams.get('search') === 'abc' ? { body: { files: [file(1)], total: 1 } } : { body: { files: [file(1), file(2)], total: 2 } }),
      'GET /api/pipelines': () => ({ body: [] })
    }
  });
  const settled = (m) => m && !page.$('files-list').querySelector('.skeleton');
  const cases = [
    ['the card\'s Refresh fails', () => page.click('refresh-files-btn'), true, 'abc'],
    ['header refresh', () => page.click('refresh-cache-btn'), false, ''],
    ['header refresh, list fails', () => page.click('refresh-cache-btn'), true, ''],
    ['a new sign-in', async () => {
      page.click('logout-btn');
      await until(() => !page.$('app-shell').classList.contains('active'), 3000, 'signed out');
      await signIn(page);
      w.App.switchView('files');
    }, false, '']
  ];
  for (const [what, act, failing, text] of cases) {
    fail = false;
    w.App.switchView('files');
    await until(() => settled(w.filesManager) && page.$('files-search-input'), 3000, what + ': loaded');
    const before = w.filesManager;
    before._searchDelayMs = 5;
    page.type('files-search-input', 'abc');
    await until(() => page.text('files-counter') === '1 file', 3000, what + ': searched');
    fail = failing;
    await act();
    await until(() => settled(w.filesManager) && (text === 'abc' || w.filesManager !== before) &&
      (failing ? page.text('files-list').includes('Failed to load files') : page.text('files-counter') !== '1 file'), 3000, what);
    assert.equal(page.$('files-search-input').value, text, what);
    assert.equal(page.text('files-counter'), failing ? '' : '2 files', what);
  }
});

test('files page: a dismissed picker frees "Upload File" at once', async (t) => {
  const { page, w } = await signedIn(t, {
    routes: {
      'GET /api/pipelines/files': () => ({ body: { files: [], total: 0 } }),
      'GET /api/pipelines': () => ({ body: [{ pipeline_id: 'u1', pipeline_name: 'Upload me', trigger_type: 'file_upload' }] })
    }
  });
  w.App.switchView('files');
  await until(() => page.$('files-pipeline-select').options.length === 2, 3000, 'upload select');
  w.filesManager._focusGraceMs = 30;
  const openPicker = (what) => {
    page.$('files-pipeline-select').value = 'u1';
    page.click('files-upload-btn');
    const input = page.$('files-upload-input');
    assert.ok(input, what + ': picker open');
    return input;
  };
  const cases = [
    ['its cancel event', (input) => input.dispatchEvent(new w.Event('cancel'))],
    ['the window focused again with no file', () => w.dispatchEvent(new w.Event('focus'))]
  ];
  for (const [what, dismiss] of cases) {
    dismiss(openPicker(what));
    await until(() => !page.$('files-upload-input'), 3000, what);
    page.$('files-pipeline-select').value = '';
    page.click('files-upload-btn');
    assert.equal(page.alerts.at(-1), 'Please select a pipeline first.', what);
    page.alerts.length = 0;
  }

  // A choice that arrives just after the focus is still taken (the upload
  // itself goes through the real window: jsdom's File does not stream).
  const input = openPicker('a file chosen after the focus');
  w.dispatchEvent(new w.Event('focus'));
  await new Promise((r) => setTimeout(r, 5));
  Object.defineProperty(input, 'files', { value: [new w.File(['a,b\n'], 'rows.csv')], configurable: true });
  input.dispatchEvent(new w.Event('change'));
  await until(() => page.text('files-upload-btn') === 'Uploading...', 3000, 'the upload');
});

test('downloads through the browser without the page API', async (t) => {
  const links = [];
  const { page, w, world } = await signedIn(t, {
    shell: false,
    routes: {
      'GET /api/pipelines/files/f%2F1/download': () => ({ headers: { 'Content-Disposition': 'attachment; filename="rep ort.csv"' }, body: 'a,b' }),
      'GET /api/pipelines/files/f2/download': () => ({ headers: { 'Content-Disposition': 'attachment; filename=plain.csv' }, body: 'x' }),
      'GET /api/pipelines/files/gone/download': () => ({ status: 404, body: 'nope' })
    },
    prepare(window) {
      window.URL.createObjectURL = () => 'blob:velk-test';
      window.URL.revokeObjectURL = () => {};
      window.HTMLAnchorElement.prototype.click = function () { links.push({ href: this.href, download: this.download, inPage: !!this.parentNode }); };
    }
  });
  const api = w.App.api;
  await w.PipelineFilesManager.download(api, 'f/1');
  await w.PipelineFilesManager.download(api, 'f2');
  assert.deepEqual(links, [{ href: 'blob:velk-test', download: 'rep ort.csv', inPage: true }, { href: 'blob:velk-test', download: 'download', inPage: true }]);
  assert.equal(page.document.querySelectorAll('a[download]').length, 0);
  const auth = world.server.requests.filter((r) => r.path.endsWith('/download'));
  assert.equal(auth[0].headers.authorization, 'Bearer ' + world.accessToken);
  await w.PipelineFilesManager.download(api, 'gone');
  assert.equal(page.alerts.at(-1), 'Download failed: 404');
  w.sessionStorage.removeItem('access_token');
  await w.PipelineFilesManager.download(api, 'f2');
  assert.equal(page.alerts.at(-1), 'Download failed: Not authenticated');
});

test('downloads through the desktop: the command, the toast, one at a time', async (t) => {
  const d = deferred();
  const { page, w, world } = await signedIn(t, {});
  world.shell.commands.download_file = () => d.promise;
  const api = w.App.api;
  const first = w.PipelineFilesManager.download(api, 'f1');
  await w.PipelineFilesManager.download(api, 'f1');
  assert.equal(world.shell.named('download_file').length, 1);
  assert.deepEqual(plain(world.shell.named('download_file')[0].args),
    { url: world.server.base + '/api/pipelines/files/f1/download', token: world.accessToken });
  d.resolve('/home/u/Downloads/<i>x.csv');
  await first;
  const toast = page.document.querySelector('[id^="download-toast-"]');
  assert.equal(toast.querySelector('.download-toast-file').textContent, '<i>x.csv');
  world.shell.commands.download_file = () => { throw 'Failed to save file: No such file or directory'; };
  await w.PipelineFilesManager.download(api, 'f1');
  assert.equal(page.alerts.at(-1), 'Download failed: Failed to save file: No such file or directory');
});

test('audit: days, cutoff, bulk choice, confirm texts and the 409 lines', async (t) => {
  const page = await openPage({ shell: null });
  t.after(() => page.close());
  const A = page.window.PipelineAuditManager;
  const days = [['90', 90], [' 7 days', 7], ['3.5', 3], ['0', null], ['-3', null], ['abc', null], ['', null], ['0x10', null]];
  for (const [answer, expected] of days) assert.equal(A.parseDays(answer), expected, JSON.stringify(answer));

  const now = new page.window.Date(2024, 2, 31, 12, 0, 0).getTime();
  const back = new page.window.Date(2024, 2, 31, 12, 0, 0);
  back.setDate(back.getDate() - 30);
  assert.equal(A.cutoff(30, now), encodeURIComponent(back.toISOString()));
  assert.match(decodeURIComponent(A.cutoff(30, now)), /^2024-03-01T\d\d:00:00\.000Z$/);

  const head = 'Are you sure you want to revert this operation? This will modify the database to undo the original write.\n\n' +
    'Note: Rollback may not fully restore all affected data to its original state.\n\n';
  const tail = 'Rolling back may overwrite changes made after the pipeline ran.';
  const warn = '--- WARNING: Data has been modified since this pipeline ran! ---\n\n';
  assert.equal(A.revertConfirmText({ stale: false }), head);
  assert.equal(A.revertConfirmText({ stale: true }), head + warn + tail);
  assert.equal(A.revertConfirmText({ stale: true, warnings: ['w1', 'w2'], summary: { unchanged: 1, modified: 2 } }),
    head + warn + 'w1\nw2\n\nStatus: 1 unchanged, 2 modified, 0 missing\n\n' + tail);
  assert.equal(A.rollbackConfirmText({ stale: true }),
    'Are you sure you want to rollback this operation?\n\nNote: Rollback may not fully restore all affected data to its original state, ' +
    'especially if data was updated after the pipeline ran.\n\n' + warn + tail + '\nDo you want to proceed with the rollback anyway?');

  const q = 'Do you want to force rollback all operations anyway?';
  const intro = 'Some data has been modified since the pipeline ran.\n\nNote: Rollback may not fully restore all affected data to its original state.\n\n';
  const detail = JSON.stringify({ entries: [
    { step_name: 'load', operation: 'update', staleness: { summary: { modified: 2 } } },
    { step_name: 'same', operation: 'insert', staleness: { summary: { modified: 0, missing: 0 } } },
    { operation: 'delete', staleness: { summary: { missing: 1 } } }
  ] });
  assert.equal(A.runForceText(detail), intro + '- load (update): 2 modified, 0 missing\n- step (delete): 0 modified, 1 missing\n\n' + q);
  assert.equal(A.runForceText('Stale data'), intro + q);
  assert.equal(A.runForceText(JSON.stringify({ entries: [{ step_name: 's', operation: 'update', staleness: { summary: {} } }] })), intro + '\n' + q);

  const groups = A.groupRuns([
    { run_id: 'r1', pipeline_id: 'p', pipeline_name: 'P', operation: 'create', affected_row_count: 2 },
    { run_id: 'r2', pipeline_id: 'q', operation: 'delete', affected_row_count: 1, reverted: true },
    { run_id: 'r1', pipeline_id: 'p', operation: 'insert', affected_row_count: 3 },
    { pipeline_id: 'p', operation: 'update', affected_row_count: 4 },
    { run_id: 'r1', pipeline_id: 'p', operation: 'update', affected_row_count: 5 }
  ]);
  assert.deepEqual(plain(groups.map((g) => [g.runId, g.pipelineName, g.creates, g.updates, g.deletes, g.entries.length])),
    [['r1', 'P', 5, 5, 0, 3], ['r2', 'q', 0, 0, 1, 1], ['', 'p', 0, 4, 0, 1]]);
});

test('audit dashboard: groups, toggles with filters, rollbacks and the bulk choice', async (t) => {
  let entries = [
    { run_id: 'r"1', pipeline_id: 'p1', pipeline_name: '<b>Sales</b>', run_status: 'completed', audit_id: 1, operation: 'create', affected_row_count: 2, step_name: '<i>s</i>' },
    { run_id: 'r2', pipeline_id: 'p1', pipeline_name: 'Sales', audit_id: 2, operation: 'delete', affected_row_count: 1, reverted: true },
    { pipeline_id: 'p1', audit_id: 3, operation: 'update', affected_row_count: 1 }
  ];
  const prompts = [];
  const confirms = [];
  const { page, w, server } = await signedIn(t, {
    routes: {
      'GET /api/pipelines/audit/dashboard': () => ({ body: { entries, summary: { total_creates: 2 } } }),
      'POST /api/pipelines/audit/revert-run/r%221': () => ({ status: 409, body: { detail: { entries: [{ step_name: 'x', operation: 'create', staleness: { summary: { modified: 1 } } }] } } }),
      'POST /api/pipelines/p1/audit/1/check-staleness': () => ({ body: { stale: false } }),
      'POST /api/pipelines/p1/audit/1/revert': () => ({ body: { message: 'Reverted 2 rows' } }),
      'DELETE /api/pipelines/audit/bulk-delete': () => ({ body: {} })
    },
    prepare(window) {
      window.prompt = (text, def) => { prompts.push([text, def]); return prompts.answers.shift(); };
      window.confirm = (text) => { confirms.push(text); return confirms.answers.shift(); };
    }
  });
  prompts.answers = [];
  confirms.answers = [];
  const shown = [];
  // The audit draws only for the page's current Pipelines manager.
  const parent = new w.PipelinesManager(w.App.api);
  parent.isAdmin = () => true;
  parent._showSection = (id) => shown.push(id);
  w.pipelinesManager = parent;
  const audit = new w.PipelineAuditManager(parent);
  await audit.showWriteOpsDashboard();
  const box = page.$('pipeline-write-dashboard');
  const runs = box.querySelectorAll('.dashboard-run');
  assert.equal(runs.length, 3);
  assert.equal(box.querySelectorAll('b, i').length, 0);
  assert.match(runs[0].textContent, /<b>Sales<\/b>/);
  assert.ok(runs[0].querySelector('table'), 'first run open');
  assert.equal(runs[1].querySelector('table'), null);
  assert.match(runs[1].textContent, /\(all reverted\)/);
  assert.equal(runs[1].querySelector('.dashboard-rollback-run-btn'), null);
  // Entries without a run: always open, no toggle, no run rollback.
  assert.ok(runs[2].querySelector('table'));
  assert.equal(runs[2].querySelector('.dashboard-run-toggle'), null);
  assert.equal(runs[2].querySelector('.dashboard-rollback-run-btn'), null);

  // Toggling keeps the filters; closing every run reopens the first.
  box.querySelector('#dashboard-filter-operation').value = 'create';
  await audit.handleDashboardToggle('r"1');
  assert.match(server.requests.at(-1).url, /operation=create/);
  assert.equal(page.$('dashboard-filter-operation').value, 'create');
  assert.ok(box.querySelectorAll('.dashboard-run')[0].querySelector('table'), 'reopened as the only closed');

  // A run rollback refused as stale asks, and declining restores the button.
  confirms.answers.push(false);
  await audit.rollbackRun('r"1');
  assert.equal(confirms.at(-1), 'Some data has been modified since the pipeline ran.\n\nNote: Rollback may not fully restore all affected data to its original state.\n\n' +
    '- x (create): 1 modified, 0 missing\n\nDo you want to force rollback all operations anyway?');
  const runButton = box.querySelector('.dashboard-rollback-run-btn');
  assert.equal(runButton.textContent, 'Rollback Run');
  assert.equal(runButton.disabled, false);

  // An entry rollback is always forced.
  confirms.answers.push(true);
  await audit.rollbackFromDashboard('p1', 1);
  assert.equal(server.requests.filter((r) => r.path === '/api/pipelines/p1/audit/1/revert').at(-1).url, '/api/pipelines/p1/audit/1/revert?force=true');
  assert.equal(page.alerts.at(-1), 'Reverted 2 rows');

  // Bulk deletion: exact choices only; a missing count reads 0.
  prompts.answers.push(' 2');
  await audit.bulkDeleteAudit();
  assert.equal(page.alerts.at(-1), 'Invalid choice');
  assert.equal(prompts[0][0], 'Delete audit records:\n\n1 = Delete ALL records\n2 = Delete reverted records only\n3 = Delete records older than N days\n\nEnter 1, 2, or 3:');
  assert.equal(prompts[0][1], '2');
  prompts.answers.push('2');
  confirms.answers.push(true);
  await audit.bulkDeleteAudit();
  assert.equal(server.requests.filter((r) => r.path === '/api/pipelines/audit/bulk-delete').at(-1).url, '/api/pipelines/audit/bulk-delete?reverted_only=true');
  assert.equal(page.alerts.at(-1), 'Deleted 0 audit records');
  entries = [];
  await audit.showWriteOpsDashboard();
  assert.match(box.textContent, /No write operations recorded yet\./);
});
