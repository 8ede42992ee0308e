'use strict';
// An answer drawn in pieces (VelkMarkdown.Drawing) against the same answer
// rendered whole: the CommonMark and GFM examples, ordinary answers of
// every shape and raw HTML spanning blocks draw the same, at once, a batch
// at a time and streamed into one box; an answer cannot write outside its
// box; and the scanner that tells where the HTML may be cut.
const test = require('node:test');
const assert = require('node:assert/strict');
const { openPage } = require('./support/page.js');
const { examples, shapes, RAW_HTML, ESCAPES, streamed, withCuts, unbalanced, drawBothWays } = require('../support/markdown-pieces');

let page;
test.before(async () => { page = await openPage({ shell: null }); });
test.after(() => page.close());

const drawn = (cases) => {
  const got = drawBothWays(page.window, cases);
  assert.deepEqual(got.mismatches, []);
  assert.equal(got.ran, cases.length);
  return got;
};

test('every CommonMark and GFM example draws in pieces what a whole render draws', async () => {
  const all = await examples();
  assert.ok(all.length > 1300, all.length + ' examples');
  drawn(all);
});

test('ordinary answers of every shape, and raw HTML spanning blocks, draw in pieces what a whole render draws', () => {
  const got = drawn(shapes());
  // Cut into many pieces, or the comparison shows nothing.
  assert.ok(got.pieces > 400, got.pieces + ' pieces');
  drawn(RAW_HTML);
});

test('a stream of prefixes drawn into one box holds the whole render of each, cut anywhere', () => {
  drawn(withCuts(streamed(), { count: 30, seed: 7 }));
});

test('generated answers with unbalanced raw HTML draw in pieces what a whole render draws, streamed too', () => {
  // (Tables with raw HTML in the window only: see WINDOW_ONLY.)
  drawn(withCuts(unbalanced(100, 1), { count: 5, seed: 1 }));
});

test('an answer cannot close its box or write outside it, drawn at once, a batch at a time or streamed', () => {
  // (Every box drawn stands in a parent before a sibling, which must keep
  // only those two.)
  drawn(withCuts(ESCAPES, { count: 20, seed: 11 }));
});

test('HtmlScan: clean only where the parser is back where it started', () => {
  const { HtmlScan } = page.window.VelkMarkdown;
  const CELL = ['table', 'tbody', 'tr', 'td'];
  const ROW = ['table', 'tbody', 'tr'];
  // [html (several chunks fed in turn), clean, context]
  const cases = {
    'void tags': [['<br>', true], ['<img src="a.png" alt="x"><hr/><wbr>', true], ['<input type="checkbox" disabled>', true], ['<image src=x>', true]],
    '/> on a non-void element': [['<div/>', false], ['<span/>text', false], ['<div/></div>', true]],
    'quoted > in attributes': [['<a title="x > y">z</a>', true], ["<a title='>'>z</a>", true], ['<a title="x > y">z', false],
      ['<a title="x>', false], ['<a href=x>y</a>', true], ['<a b=">" c>', false]],
    comments: [['<!-- c -->', true], ['<!-->', true], ['<!--->', true], ['<!---->', true], ['<!-- c --!>', true],
      ['<!-- <div> -->', true], ['<!-- c', false], ['<!-- c -- >', false], ['<!-- c --!> <b>', false]],
    'raw text elements': [['<script>if (a < b) x = "</div>";</script>', true], ['<SCRIPT>x</script >', true], ['<script>x', false],
      ['<script><!--<script></script>', false], ['<textarea><b></textarea>', true], ['<textarea><b>', false],
      ['<title><!--</title>', true], ['<title>', false], ['<style>p > a {}</style>', true], ['<xmp><div></xmp>', true],
      ['</script>', true]],
    'svg and math': [['<svg viewBox="0 0 2 2"><path d="M0 0"/><circle r="1"/></svg>', true], ['<svg/>', true], ['<svg><g><rect/></g></svg>', true],
      ['<svg>', false], ['<svg><style><!--</style></svg>', false], ['<svg><svg></svg><style><!--</style></svg>', false],
      ['<svg><![CDATA[</svg>]]></svg>', true], ['<svg><![CDATA[x', false], ['<svg><foreignObject><div/></foreignObject></svg>', false],
      ['<math><mi><div/></mi></math>', false]],
    'stray end tags': [['</div>', true], ['</span> x', true], ['</p>', true], ['</br>', true], ['</li></td>', true], ['</>', true],
      ['</body>', false], ['</html>', false]],
    // A formatting element closed by another's end tag is opened again at
    // the next text.
    'mismatched nesting': [['<b><i></b>', false], ['<div><b></div>', false], ['<p><div></div></p>', true], [['<div>', '</div>'], true]],
    // What the parser closes with the paragraph, heading, item, cell or
    // quote it stands in; only formatting elements are opened again.
    'unknown elements closed with their block': [['<p>Use List<String> here</p>\n', true], ['<h2>Promise<void></h2>', true],
      ['<li>a Vec<u8></li>\n', true, ['ul']], ['<td>Map<k, v></td>\n', true, ROW], ['<blockquote>\n<p>a <x-y></p>\n</blockquote>', true],
      [['<p>a <t>', '</p>\n', '<p>b</p>'], true], ['<p>List<String>', false], ['<ul><li>a<x><li>b</ul>', true],
      ['<p>x<y><div>z</div>', true], ['<b>x<string></b>', true], ['<p>x</string></p>', true], ['<div><x></div>', true]],
    'formatting elements opened again': [['<p><b>Vec<u8></p>', false], ['<p>Array<B></p>\n<p>rest</p>', false], ['<b><i></b>x</i>', true],
      ['<b><div></b>', false], ['<a>x<a>', false], ['<td><b>x</td>\n', true, ROW], ['<p><i>a</p>', false]],
    // Cells as marked writes them, in their row.
    'cells in their row': [['<td>x </td> y</td>', false, ROW], ['<td>a <td></td> b</td>', false, ROW], ['<td>a </tr></td>', false, ROW],
      ['<th>a</th></tr></thead><tbody></tbody></table><table><thead><tr><th>b</th>\n', false, ['table', 'thead', 'tr']],
      ['<td align="right"><table><tr><td>x</td></tr></table></td>', true, ROW]],
    // The parser ignores most start tags in a select; an input ends it.
    'in a select': [['<select><title><input><b></title></select>', false], ['<select><option>a<option>b</select>', true],
      ['<select><style></select>', true], ['<select><xmp><noembed><iframe><noframes></select>', true], ['<select><b>x</b><textarea></select>', false],
      ['<select><optgroup><option>a</optgroup></select>', true], ['<select>', false]],
    'plaintext and frameset': [['<plaintext>', false], ['<plaintext></plaintext>', false], ['<frameset>', false]],
    'other markup': [['<?php echo 1 ?>', true], ['<?php', false], ['<!DOCTYPE html>', true], ['<![CDATA[x]]>', true], ['a < b', true],
      ['<table><tr><td>a</td><td>b</td></tr></table>', true], ['<table>', false]],
    // An item is read inside its list, a cell's content inside its cell.
    'in a context': [['<li>a</li>', true, ['ul']], ['<li>a </li> b</li>', true, ['ul']], ['<li>a</li></ul><p>out</p>', false, ['ul']],
      ['<li>a <ul><li>b</li>', false, ['ul']], ['a <b>b</b> <table><tr><td>x</td></tr></table>', true, CELL], ['a </td> b', false, CELL],
      ['a </tr>', false, CELL], ['a <td></td> b', false, CELL], ['a <col> b', false, CELL], ['a </ul>', true, CELL]]
  };
  const wrong = [];
  for (const [group, list] of Object.entries(cases)) {
    for (const [html, clean, context] of list) {
      const scan = new HtmlScan(context);
      [].concat(html).forEach((chunk) => scan.feed(chunk));
      if (scan.clean() !== clean) wrong.push(`${group}: ${JSON.stringify(html)}${context ? ' in ' + context : ''} clean ${scan.clean()}`);
    }
  }
  assert.deepEqual(wrong, []);
  // Past a word such as List<String> each block is a piece, a table's rows
  // and a list's items too; from Array<B> on, bold, the rest is one.
  const { toPieces: pieces } = page.window.VelkMarkdown;
  const generic = RAW_HTML.find((c) => /generic types/.test(c.name)).text;
  const got = pieces(generic);
  assert.equal(got.length, 7);
  assert.deepEqual(Array.from(got, (p) => (p.items ? p.wrap[0] + ' ' + p.items.length : p.html.slice(0, 12))),
    ['<p>Use a Lis', '<h2>The Vec<', 'ul 2', 'table 2', '<blockquote>', 'ol 2', '<p>Then Arra']);
  // A <frameset> is obeyed only at the document's start: the answer is one
  // piece from there.
  const scan = new HtmlScan();
  scan.feed('<p>a</p><frameset>');
  assert.equal(scan.whole, true);
  const { toPieces, toHtml } = page.window.VelkMarkdown;
  const text = 'a\n\nb\n\n<frameset>\n\nc';
  assert.deepEqual(JSON.parse(JSON.stringify(toPieces(text))), [{ html: toHtml(text) }]);
});

test('a drawing keeps the person\'s selection on the words it was on, put on the same text in what replaced its nodes', () => {
  const { window } = page;
  const { document } = window;
  const M = window.VelkMarkdown;
  const { keepSelection } = window.VelkUtils;
  const selection = document.getSelection();
  const textIn = (box, words) => {
    const walker = document.createTreeWalker(box, 4);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const k = node.data.indexOf(words);
      if (k !== -1) return [node, k];
    }
    throw new Error('no ' + words);
  };
  // Each: the box's text or drawing before, what is selected in it (the
  // words, and the side the person dragged from), the answer drawn then,
  // and what is selected after.
  const PREVIEW = 'First paragraph with *emphasis* here.\n\nSecond paragraph with words to select.\n\nThird.';
  const HEADED = '# Answer 12\n\n## Setting up the pipeline\n\nThe **pipeline** reads each file: a pipeline.';
  const cases = [
    ['text drawn anew', { text: PREVIEW }, 'words to', PREVIEW, 'words to'],
    ['dragged backwards', { text: PREVIEW }, 'words to', PREVIEW, 'words to', true],
    ['across two paragraphs', { text: PREVIEW }, 'here.\n\nSecond', PREVIEW, 'here.\nSecond'],
    ['a word that repeats, the one selected', { text: 'one one one\n\none one **one** one' }, 'one one', 'one one one\n\none one **one** one', 'one one'],
    ['markup turned into formatting', { text: 'Some **bold** words' }, '**bold**', 'Some **bold** words', 'bold'],
    ['a line whose markup went', { text: HEADED }, '## Setting up the pipeline', HEADED, 'Setting up the pipeline'],
    ['a line whose markup went, with its line feed', { text: HEADED }, '## Setting up the pipeline\n', HEADED, 'Setting up the pipeline\n'],
    ['to the end of what was shown', { text: 'A short *answer*' }, 'short *answer*', 'A short *answer*', 'short answer\n'],
    ['the newest line of a stream', { drawn: 'Intro.\n\nThe newest line is' }, 'newest line', 'Intro.\n\nThe newest line is *growing*', 'newest line'],
    ['a paragraph carried over', { drawn: 'Kept words here.\n\nMore' }, 'words', 'Kept words here.\n\nMore comes', 'words']
  ];
  for (const [what, before, words, answer, selected, backwards] of cases) {
    const box = document.body.appendChild(document.createElement('div'));
    const drawing = new M.Drawing(box, window.VelkUtils.sanitizeMarkdown);
    if (before.text) box.textContent = before.text;
    else drawing.update(M.toPieces(before.drawn)).run(Infinity);
    const [node, at] = textIn(box, words);
    if (backwards) selection.setBaseAndExtent(node, at + words.length, node, at);
    else selection.setBaseAndExtent(node, at, node, at + words.length);
    // A batch at a time, as the page puts it in.
    drawing.batchChars = 8;
    const job = drawing.update(M.toPieces(answer));
    while (!keepSelection(box, () => job.run(0)));
    assert.equal(selection.toString(), selected, what);
    if (backwards) {
      const anchor = document.createRange();
      anchor.setStart(selection.anchorNode, selection.anchorOffset);
      assert.equal(anchor.comparePoint(selection.focusNode, selection.focusOffset), -1, what + ': still backwards');
    }
    box.remove();
  }
  // A selection of everything stays one, whatever is drawn inside it.
  const box = document.body.appendChild(document.createElement('div'));
  box.textContent = PREVIEW;
  selection.selectAllChildren(document.body);
  const job = new M.Drawing(box, window.VelkUtils.sanitizeMarkdown).update(M.toPieces(PREVIEW));
  keepSelection(box, () => job.run(Infinity));
  assert.equal(selection.anchorNode, document.body);
  assert.equal(selection.focusOffset, document.body.childNodes.length);
  box.remove();
  selection.removeAllRanges();
});
