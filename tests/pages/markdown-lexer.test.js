'use strict';
// The page's Markdown lexer (marked with its anchored rules made sticky and
// its setext rule tried only where an underline may follow)
// against marked called plainly, in a context of its own: the same tokens
// and the same HTML for ordinary answers, edge cases of the rules it
// changes and many generated texts; and the nesting counted before lexing
// against the nesting marked makes of it.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { openPage } = require('./support/page.js');
const { SHAPES, shaped } = require('../support/markdown-shapes');

const MARKED = fs.readFileSync(path.join(__dirname, '..', '..', 'node_modules', 'marked', 'lib', 'marked.umd.js'), 'utf8');

function plainMarked() {
  const scope = vm.createContext({});
  scope.self = scope;
  vm.runInContext(MARKED, scope);
  return scope.marked;
}

// Tokens as text, with the link definitions marked keeps on the list.
const dump = (tokens) => JSON.stringify([tokens, tokens.links]);

async function lexers() {
  const page = await openPage({ shell: null });
  const { VelkMarkdown, marked: pageMarked } = page.window;
  const plain = plainMarked();
  const check = (text, what) => {
    const label = what || JSON.stringify(text.slice(0, 80));
    const expected = plain.lexer(text);
    assert.equal(dump(VelkMarkdown.lex(text)), dump(expected), label + ': tokens');
    assert.equal(VelkMarkdown.toHtml(text), plain.parser(expected), label + ': HTML');
  };
  return { page, pageMarked, plain, check };
}

test('ordinary answers of every shape lex and render as marked plainly does', async () => {
  const { page, check } = await lexers();
  for (const shape of SHAPES) check(shaped(shape, 6000), shape);
  page.close();
});

test('the rules it changes: rule lines, setext headings, lists, quotes, tables, HTML, definitions', async () => {
  const { page, pageMarked, plain, check } = await lexers();
  const cases = {
    'rule lines': ['---', '***\n', '- - -', '_ _ _\n\ntext', ' ***', '    ---', '--', '* * *x', 'a\n***\nb', '___\n___\n___'],
    'setext headings': ['a\n===', 'a\n---', 'a\nb\nc\n---\n', 'a\n\n---', 'a\n  \t\n===', 'a\n   ', 'a\n  ===  \nb',
      'a\n    ---', 'a\n   ---', 'a\n= =', 'a\n--- x', 'a\n===\n\nb\n---', '[a]: u\nb\n===', 'a\u2028b\n---', '# h\n---', '- a\nb\n===',
      'a\n# h\n---', 'a\n#x\n===', 'a\n- b\n---', 'a\n-b\n---', 'a\n1. x\n===', 'a\n1.x\n===', 'a\n> q\n===',
      'a\n```\n---\n```', 'a\n```a`b\n---', 'a\n~~~\n===', 'a\n    - b\n---', 'a\n<div>\n---'],
    lists: ['- a\n- b\n\n---', '1. a\n2. b\n3) c', '- a\n  ***\n- b', '* a\n* * *\n* b', '- [ ] task\n- [x] done',
      '1. a\n\n   2. b\n\n3. c', '- a\n---\n- b', '2. a\n1. b', '- a\n\n\n- b', '-\n  a', '- ```\n  code\n  ```'],
    quotes: ['> q\n> ---', '> a\nlazy\n> b', '> - a\n> - b', '>\n> x', '> # h\n> ***'],
    tables: ['| a |\n|---|\n| b |', 'a | b\n--|--\n1 | 2\n---', '| a | b |\n|:-|-:|\n| 1 |', '|a|\n|-|\n|b\\|c|'],
    html: ['<div>\nx\n</div>', '<!-- c -->\ntext', '<pre>\n  *x*\n</pre>', '<DIV class="a">\n\n*x*', 'a <b>b</b>', '<?php x ?>', '<![CDATA[x]]>'],
    'code and headings': ['```\ncode\n```', '~~~ js\nx\n~~~', '    indented\n    more', '# a #', '####### seven', '#\tx'],
    'definitions and links': ['[a]: http://x "t"\n\n[a]', '[^1]: note\n\ntext[^1]', '[a]:\n  <u> \'t\'\n\n[a][]',
      '[x](http://a.b/(c)) www.example.com x@y.zz', '![i](u "t")', '<https://a.b> <x@y.z>'],
    inline: ['*a **b** c*', '__a_b__', '~~del~~ ~x~', '`a``b`', 'a  \nb', 'a\\\nb', '\\*\\_\\[', '&amp; &#35; &x;', '**a*b***'],
    'line ends and blanks': ['', ' ', '\n\n\n', 'a\r\nb\r\n---\r\n', 'a\rb', '\t- a\n\t\t- b', 'x\n \n- y']
  };
  for (const [group, texts] of Object.entries(cases)) {
    for (const text of texts) check(text, group + ' ' + JSON.stringify(text));
  }
  // Rendering leaves marked's own rules as they were.
  const sample = shaped('mixed', 2000);
  assert.equal(pageMarked.parser(pageMarked.lexer(sample)), plain.parser(plain.lexer(sample)));
  assert.notEqual(pageMarked.Lexer.rules.block.gfm.hr.sticky, true);
  page.close();
});

// Lines of the kinds above with container markers in front, joined in a
// random order: text the rules must split the way marked does.
const PIECES = [
  'plain words', '*em* and **strong**', '---', '***', '- - -', '___', '===', 'a | b', '|---|:-:|', '| 1 | 2 |',
  '# heading', '## h ##', '```', '~~~', '    code', '<div>', '</div>', '<!-- c -->', '<span>x</span>', '[a]: http://x',
  '[^n]: note', '[a] [b][a] [c](u)', '\\*x\\*', '`code`', 'www.example.com', 'x@y.zz', '<https://a.b>', '', '', '  ',
  '- [ ] task', '~~gone~~', 'a  ', '&amp;', '\t'
];
const PREFIXES = ['', '', '', '> ', '- ', '* ', '1. ', '2) ', '  ', '   ', '    ', '\t', '> - ', '  - '];

function generated(count, seed) {
  let state = seed;
  const next = (n) => {
    state = (Math.imul(state ^ (state >>> 15), 2246822507) + 0x9e3779b9) >>> 0;
    return state % n;
  };
  const texts = [];
  for (let k = 0; k < count; k++) {
    const lines = [];
    for (let n = 1 + next(30); n > 0; n--) lines.push(PREFIXES[next(PREFIXES.length)] + PIECES[next(PIECES.length)]);
    texts.push(lines.join(next(10) === 0 ? '\r\n' : '\n'));
  }
  return texts;
}

test('generated texts lex and render as marked plainly does', async () => {
  const { page, check } = await lexers();
  generated(1500, 7).forEach((text, k) => check(text, 'text ' + k + ' ' + JSON.stringify(text)));
  page.close();
});

// The deepest nesting of containers (list items, quotes) in marked's tokens.
function containerDepth(tokens) {
  let deepest = 0;
  const walk = (list, depth) => {
    for (const t of list || []) {
      if (!t || typeof t !== 'object') continue;
      const own = t.type === 'list_item' || t.type === 'blockquote' ? depth + 1 : depth;
      deepest = Math.max(deepest, own);
      walk(t.tokens, own);
      walk(t.items, own);
    }
  };
  walk(tokens, 0);
  return deepest;
}

const levels = (n, line) => Array.from({ length: n }, (_, l) => line(l)).join('\n');

test('an answer nested past the limit by indentation is refused before it is lexed, however its levels are indented', async () => {
  const page = await openPage({ shell: null });
  const { VelkMarkdown, marked } = page.window;
  const lex = marked.Lexer.prototype.lex;
  let lexed = 0;
  marked.Lexer.prototype.lex = function () { lexed++; return lex.apply(this, arguments); };
  const deep = {
    '2 spaces a level': levels(600, (l) => '  '.repeat(l) + '- item'),
    '4 spaces a level': levels(600, (l) => '    '.repeat(l) + '* item'),
    'numbers, 3 spaces a level': levels(600, (l) => '   '.repeat(l) + '1. item'),
    'a tab a level': levels(600, (l) => '\t'.repeat(l) + '- item'),
    'a blank line between levels': levels(600, (l) => '  '.repeat(l) + '- item\n'),
    'text and code in each item': levels(600, (l) => `${'  '.repeat(l)}- item\n${'  '.repeat(l + 1)}more\n\n${'  '.repeat(l + 1)}    code\n`),
    'in a quote': levels(600, (l) => '> ' + '  '.repeat(l) + '- item'),
    'a quote in each item': levels(600, (l) => '  '.repeat(l) + '- > item'),
    'just past the limit': levels(65, (l) => '  '.repeat(l) + '- item')
  };
  for (const [name, md] of Object.entries(deep)) {
    assert.ok(VelkMarkdown.markerDepth(md) > 64, name + ': counted ' + VelkMarkdown.markerDepth(md));
    assert.throws(() => VelkMarkdown.toPieces(md), /nested deeper than 64 levels/, name);
  }
  assert.equal(lexed, 0);

  // Ordinary answers: counted no deeper than marked nests them, and drawn
  // (or, nested deeper than the tokens allow, refused once lexed).
  const ordinary = [
    ['a list of 31 levels', levels(31, (l) => '  '.repeat(l) + '- item'), 31, true],
    ['a list of 64 levels', levels(64, (l) => '  '.repeat(l) + '- item'), 64, false],
    ['an indented code block of bullets', 'Code:\n\n' + levels(600, (l) => '    ' + '  '.repeat(l) + '- x'), 0, true],
    ['code of bullets in an item', '- a\n\n' + levels(600, (l) => '      ' + '  '.repeat(l) + '- x'), 1, true],
    ['a list that comes back', levels(600, (l) => (l % 2 ? '  - b' : '- a')), 2, true],
    // A line going on an item's paragraph lazily is taken to have left
    // the item: counted short.
    ['lazy lines', levels(200, (l) => (l % 2 ? 'lazy' : '  '.repeat(l >> 1) + '- a')), 1, true],
    ['a fence in an item', '- a\n\n  ```\n' + levels(600, (l) => '  ' + '  '.repeat(l) + '- x') + '\n  ```', 1, true]
  ];
  for (const [name, md, depth, drawn] of ordinary) {
    const before = lexed;
    assert.equal(VelkMarkdown.markerDepth(md), depth, name);
    if (drawn) assert.doesNotThrow(() => VelkMarkdown.toPieces(md), name);
    else assert.throws(() => VelkMarkdown.toPieces(md), /nested deeper than 64 levels/, name);
    assert.ok(lexed > before, name + ': lexed');
    assert.ok(containerDepth(marked.lexer(md)) >= depth, name);
  }
  marked.Lexer.prototype.lex = lex;
  page.close();
});

// Lines indented at random, with list and quote markers and what may end
// a container or run on past it: the count never passes marked's nesting.
test('generated indented texts are counted no deeper than marked nests them', async () => {
  const page = await openPage({ shell: null });
  const { VelkMarkdown, marked } = page.window;
  let state = 11;
  const next = (n) => {
    state = (Math.imul(state ^ (state >>> 15), 2246822507) + 0x9e3779b9) >>> 0;
    return state % n;
  };
  const pick = (list) => list[next(list.length)];
  const MARKS = ['- ', '* ', '1. ', '2) ', '10. ', '-  ', '-    ', '-     ', '-\t', '> ', '>', '-', '- > ', '> - '];
  const ENDS = ['x', 'text', '', '```', '~~~', '---', '* * *', '<div>', '<pre>', '    code', '1. y', '# h', 'a | b', '|-|-|', '===', '[a]: u'];
  const INDENTS = ['', ' ', '  ', '   ', '    ', '      ', '        ', '\t', '\t\t', ' \t'];
  const over = [];
  for (let k = 0; k < 4000; k++) {
    const lines = [];
    let indent = 0;
    for (let n = 1 + next(14); n > 0; n--) {
      if (next(10) === 0) { lines.push(''); continue; }
      let line;
      if (next(2)) {
        indent = Math.max(0, indent + next(7) - 2);
        line = ' '.repeat(indent);
      } else {
        line = pick(INDENTS);
      }
      for (let m = next(3); m > 0; m--) line += pick(MARKS);
      if (next(3) === 0) line = '> '.repeat(1 + next(3)) + line;
      lines.push(line + pick(ENDS));
    }
    const md = lines.join(next(8) ? '\n' : '\r\n');
    const counted = VelkMarkdown.markerDepth(md);
    const nested = containerDepth(marked.lexer(md));
    if (counted > nested) over.push(`${JSON.stringify(md)}: counted ${counted}, nested ${nested}`);
  }
  assert.deepEqual(over, []);
  page.close();
});
