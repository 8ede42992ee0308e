'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { openPage, plain } = require('./support/page.js');

let page;
test.before(async () => { page = await openPage({ shell: null }); });
test.after(() => page.close());

test('escapeHtml replaces the five characters, each entity whole', () => {
  const { escapeHtml } = page.window.VelkUtils;
  const cases = [
    ['&"\'<', '&amp;&quot;&#39;&lt;'],
    ['&amp;', '&amp;amp;'],
    ['<b>x</b>', '&lt;b&gt;x&lt;/b&gt;'],
    ['plain', 'plain'],
    [null, ''],
    [undefined, ''],
    [0, '0'],
    [false, 'false']
  ];
  for (const [input, expected] of cases) assert.equal(escapeHtml(input), expected, String(input));
});

test('formatDuration, formatFileSize and formatTimestamp', () => {
  const u = page.window.VelkUtils;
  const durations = [[59.6, '1m 0s'], [0, '0s'], [59.4, '59s'], [61, '1m 1s'], [3599, '59m 59s'],
    [3600, '1h 0m'], [3661, '1h 1m'], [90000, '25h 0m'], [null, '-'], [undefined, '-']];
  for (const [s, expected] of durations) assert.equal(u.formatDuration(s), expected, 'duration ' + s);
  const sizes = [[0, '0 B'], [1023, '1023 B'], [1024, '1.0 KB'], [1536, '1.5 KB'],
    [1048575, '1024.0 KB'], [1048576, '1.0 MB'], [5767168, '5.5 MB'], [null, ''], [undefined, '']];
  for (const [b, expected] of sizes) assert.equal(u.formatFileSize(b), expected, 'size ' + b);
  for (const falsy of [0, null, undefined, '']) assert.equal(u.formatTimestamp(falsy), '-');
  assert.equal(u.formatTimestamp(1700000000), new page.window.Date(1700000000 * 1000).toLocaleString());
  assert.equal(u.formatTimestamp('2024-01-02T03:04:05Z'), new page.window.Date('2024-01-02T03:04:05Z').toLocaleString());
});

test('renderDiffTable takes the first row\'s keys and escapes keys and values', () => {
  const u = page.window.VelkUtils;
  assert.equal(u.renderDiffTable('T', [], '#000', '#111'), '');
  const html = u.renderDiffTable('Rows', [{ '<k>': '<v>', b: null }, { '<k>': 'x', b: 2, extra: 'no' }], '#000', '#111');
  const box = page.document.createElement('div');
  box.innerHTML = html;
  const heads = [...box.querySelectorAll('th')].map((th) => th.textContent);
  assert.deepEqual(heads, ['<k>', 'b']);
  const cells = [...box.querySelectorAll('tbody tr')].map((tr) => [...tr.children].map((td) => td.textContent));
  assert.deepEqual(cells, [['<v>', ''], ['x', '2']]);
  assert.equal(box.querySelectorAll('k, v').length, 0);
});

test('recordsTable: the first record\'s keys as columns, every cell as escaped text', () => {
  const u = page.window.VelkUtils;
  const box = page.document.createElement('div');
  box.innerHTML = u.recordsTable([{ '<k>': '<v>', n: null, o: { a: 1 } }, 'not a record', { n: 0, extra: 'no' }], 'box', 'tbl');
  assert.equal(box.firstElementChild.className, 'box');
  assert.equal(box.querySelector('table').className, 'tbl');
  assert.deepEqual([...box.querySelectorAll('th')].map((th) => th.textContent), ['<k>', 'n', 'o']);
  const cells = [...box.querySelectorAll('tbody tr')].map((tr) => [...tr.children].map((td) => td.textContent));
  assert.deepEqual(cells, [['<v>', '', '{"a":1}'], ['', '', ''], ['', '0', '']]);
  assert.equal(box.querySelectorAll('k, v').length, 0);
  box.innerHTML = u.recordsTable(['x'], 'box', 'tbl');
  assert.equal(box.querySelectorAll('th').length, 0);
  assert.equal(box.querySelectorAll('tbody tr').length, 1);
});

test('fileIcon: a known type its own badge, any other the default one, the type as text', () => {
  const u = page.window.VelkUtils;
  const cases = [
    ['CSV', 'file-type-badge csv', 'csv'],
    ['xlsx', 'file-type-badge xlsx', 'xlsx'],
    ['xls', 'file-type-badge xls', 'xls'],
    ['json', 'file-type-badge json', 'json'],
    ['pdf', 'file-type-badge pdf', 'pdf'],
    [undefined, 'file-type-badge txt', 'txt'],
    ['', 'file-type-badge txt', 'txt'],
    // Page classes and names of Object's own keys are no badges.
    ['modal', 'file-type-badge txt', 'modal'],
    ['hidden', 'file-type-badge txt', 'hidden'],
    ['modal active', 'file-type-badge txt', 'modal active'],
    ['constructor', 'file-type-badge txt', 'constructor'],
    ['__proto__', 'file-type-badge txt', '__proto__'],
    ['x" onmouseover="alert(1)', 'file-type-badge txt', 'x" onmouseover="alert(1)']
  ];
  for (const [type, cls, label] of cases) {
    const box = page.document.createElement('div');
    box.innerHTML = u.fileIcon(type);
    assert.equal(box.children.length, 1);
    assert.equal(box.firstElementChild.getAttribute('class'), cls);
    assert.equal(box.firstElementChild.getAttributeNames().join(), 'class');
    assert.equal(box.textContent, label);
  }
});

test('badges and the log line escape server text', () => {
  const u = page.window.VelkUtils;
  const box = page.document.createElement('div');
  box.innerHTML = u.statusBadge('paused_approval') + u.statusBadge('<i>odd</i>') + u.triggerBadge('<b>t</b>') +
    u.formatLogLine({ level: 'warn', message: '<script>x</script>' });
  assert.match(box.textContent, /awaiting approval/);
  assert.match(box.textContent, /<i>odd<\/i>/);
  assert.match(box.textContent, /\[WARN \] <script>x<\/script>/);
  assert.equal(box.querySelectorAll('i, b, script').length, 0);
  assert.equal(u.logLevelColor('ERROR'), '#dc3545');
  assert.equal(u.logLevelColor('other'), '#d4d4d4');
});

test('the confirm dialog answers each use once; a second use declines the first', async () => {
  const u = page.window.VelkUtils;
  const modal = page.$('delete-confirm-modal');
  const first = u.confirmDialog({ title: 'One', message: '<b>first</b>', okLabel: 'Revoke' });
  assert.equal(modal.classList.contains('hidden'), false);
  assert.equal(page.text('delete-confirm-message'), '<b>first</b>');
  assert.equal(page.text('delete-confirm-ok'), 'Revoke');
  const second = u.confirmDialog({ title: 'Two', message: 'second' });
  assert.equal(await first, false);
  assert.equal(page.text('delete-confirm-ok'), 'Delete');
  assert.equal(modal.classList.contains('hidden'), false);
  page.click('delete-confirm-ok');
  assert.equal(await second, true);
  assert.equal(modal.classList.contains('hidden'), true);
  assert.equal(page.text('delete-confirm-title'), 'Two');

  const third = u.confirmDialog({ message: 'third', okLabel: 'Remove' });
  page.click('delete-confirm-cancel');
  assert.equal(await third, false);
  assert.equal(page.text('delete-confirm-ok'), 'Delete');
});

test('the confirm dialog shows every control, format, separator, private-use and blank character, and marks past a few on a letter, as escapes', async () => {
  const u = page.window.VelkUtils;
  const cases = [
    // A fake end of the arguments with line separators under it.
    ['{\n  "yaml": "x"}\u2028\u2028\u2028  "more": 1\n}', '{\n  "yaml": "x"}\\u2028\\u2028\\u2028  "more": 1\n}'],
    ['a\u2029b', 'a\\u2029b'],
    ['\u202a\u202b\u202c\u202d\u202e', '\\u202a\\u202b\\u202c\\u202d\\u202e'],
    ['\u2066\u2067\u2068\u2069', '\\u2066\\u2067\\u2068\\u2069'],
    ['x\u200by\u200ez\u200f\u061c\ufeff\u00ad\u2060', 'x\\u200by\\u200ez\\u200f\\u061c\\ufeff\\u00ad\\u2060'],
    ['\u0000\u0007\u001b[2J\r\t\u000b\u000c\u007f\u0085\u009b', '\\u0000\\u0007\\u001b[2J\\u000d\\u0009\\u000b\\u000c\\u007f\\u0085\\u009b'],
    // A tag character past U+FFFF as its two halves, a lone half as itself.
    ['\u{e0041}\ud800', '\\udb40\\udc41\\ud800'],
    // Private use, in the BMP and past it (as two halves, like the tag).
    ['\ue000x\uf8ff', '\\ue000x\\uf8ff'],
    ['\u{f0000}\u{10fffd}', '\\udb80\\udc00\\udbff\\udffd'],
    // Letters that draw blank.
    ['a\u115fb\u1160c\u3164d\uffa0e\u2800f', 'a\\u115fb\\u1160c\\u3164d\\uffa0e\\u2800f'],
    // Up to three combining marks stay on their letter, each letter its own
    // count; the rest of a run show as escapes, one past U+FFFF as two halves.
    ['e\u0323\u0302 a\u0301\u0302\u0303b\u0301\u0302\u0303 1\u20e3', 'e\u0323\u0302 a\u0301\u0302\u0303b\u0301\u0302\u0303 1\u20e3'],
    ['"x": "e\u0301\u0302\u0303\u0304\u0305"', '"x": "e\u0301\u0302\u0303\\u0304\\u0305"'],
    ['x\u0301\u0301\u0301\u{1d167}\u0301', 'x\u0301\u0301\u0301\\ud834\\udd67\\u0301'],
    // The marks after an escaped character stack on its last letter, no more.
    ['\u200b\u0301\u0301\u0301\u0301', '\\u200b\u0301\u0301\u0301\\u0301'],
    // Line feeds break the message's own lines; what draws stays.
    ['one\ntwo', 'one\ntwo'],
    ['caf\u00e9 e\u0301 \u00a0 \u{1f600} \\u2028 <b>', 'caf\u00e9 e\u0301 \u00a0 \u{1f600} \\u2028 <b>'],
    [42, '42']
  ];
  for (const [message, shown] of cases) {
    const answer = u.confirmDialog({ title: 'Allow\u2028x?', message });
    assert.equal(page.text('delete-confirm-message'), shown, JSON.stringify(message));
    assert.equal(page.text('delete-confirm-title'), 'Allow\\u2028x?');
    page.click('delete-confirm-cancel');
    assert.equal(await answer, false);
  }
  assert.equal(page.$('delete-confirm-more').classList.contains('hidden'), true);

  // A verbatim message keeps its lines; the next question wraps again.
  const message = page.$('delete-confirm-message');
  u.confirmDialog({ message: '{\n}', verbatim: true });
  assert.equal(message.classList.contains('verbatim'), true);
  u.confirmDialog({ message: 'Delete?' });
  assert.equal(message.classList.contains('verbatim'), false);
  page.click('delete-confirm-cancel');
});

test('pathSegment encodes one segment and refuses what would merge away', () => {
  const u = page.window.VelkUtils;
  const cases = [
    ['', null], ['.', null], ['..', null], [null, null], [undefined, null],
    ['a/b', 'a%2Fb'], ['ä', '%C3%A4'], ['%', '%25'], ['...', '...'], ['.a', '.a'], [7, '7'], ['a b?#', 'a%20b%3F%23']
  ];
  for (const [input, expected] of cases) {
    if (expected === null) {
      assert.throws(() => u.pathSegment(input), /Invalid path segment/, String(input));
    } else {
      assert.equal(u.pathSegment(input), expected, String(input));
    }
  }
});

test('confirmDialogAvailable tells a missing dialog from a Cancel', async () => {
  const u = page.window.VelkUtils;
  const doc = page.document;
  assert.equal(u.confirmDialogAvailable(), true);
  const asked = u.confirmDialog({ title: 'T', message: 'M' });
  doc.getElementById('delete-confirm-cancel').click();
  assert.equal(await asked, false);

  const ok = doc.getElementById('delete-confirm-ok');
  const parent = ok.parentNode;
  ok.remove();
  try {
    assert.equal(u.confirmDialogAvailable(), false);
    assert.equal(await u.confirmDialog({ message: 'M' }), false);
  } finally {
    parent.appendChild(ok);
  }
  assert.equal(u.confirmDialogAvailable(), true);
});

test('failure texts and untrusted list answers', async () => {
  const u = page.window.VelkUtils;
  const texts = [['refused by the shell', 'refused by the shell'], [new Error('HTTP 500'), 'HTTP 500'],
    [{ message: 'an object' }, 'an object'], [null, 'null'], [undefined, 'undefined'], [42, '42']];
  for (const [e, expected] of texts) assert.equal(u.errorText(e), expected, String(e));

  const values = [[null, ''], [undefined, ''], [0, '0'], [false, 'false'], ['x', 'x'],
    [{ a: [1, null] }, '{"a":[1,null]}'], [[1, 'b'], '[1,"b"]']];
  for (const [v, expected] of values) assert.equal(u.valueText(v), expected, JSON.stringify(v));

  const row = { id: 1 };
  assert.deepEqual(plain(u.asList([row])), [row]);
  for (const v of [null, undefined, 'abc', { length: 1, 0: row }, 7]) assert.deepEqual(plain(u.asList(v)), [], String(v));

  const lists = [
    [[row, null, 'x', 3, [], row], 'reports', [row, row]],
    [{ reports: [row, null] }, 'reports', [row]],
    [{ reports: 'not a list' }, 'reports', []],
    [{ other: [row] }, 'reports', []],
    [null, 'reports', []],
    ['text', 'reports', []],
    // Without a key only a list is one.
    [[row, undefined, true], undefined, [row]],
    [{ undefined: [row] }, undefined, []]
  ];
  for (const [data, key, expected] of lists) assert.deepEqual(plain(u.listFrom(data, key)), expected, JSON.stringify(data));

  const roles = [
    [async () => ({ roles: ['Admin'] }), ['Admin']],
    [async () => ({ roles: 'Admin' }), []],
    [async () => null, []],
    [async () => { throw new Error('401'); }, []],
    [() => Promise.reject('no shell'), []]
  ];
  for (const [getWhoami, expected] of roles) assert.deepEqual(plain(await u.loadRoles({ getWhoami })), expected);
});
