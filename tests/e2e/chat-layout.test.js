'use strict';
// The chat's layout in the real window with answers wider than any window:
// each scrolls inside its own bubble, table cells keep their words whole,
// and the input, Send, Clear and Context stay inside the window at every
// width from the smallest up.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { waitFor, screenshot } = require('../support/harness');
const { DONE, textChunk, startChatWorld, windowTo } = require('../support/chat-turns');

let world;
let driver;
let standin;
let chat;

const js = (script, ...args) => driver.executeScript(script, ...args);
const answer = (text) => standin.streamed([textChunk(text), DONE]);

const words = (n, word) => Array.from({ length: n }, (_, i) => word + ' ' + i).join(' ');
const columns = Array.from({ length: 40 }, (_, i) => 'Column ' + (i + 1));
const nested = (levels, line) => Array.from({ length: levels }, (_, i) => line(i)).join('\n');

// Each answer, and what of it must have been drawn (not shown as its text).
const WIDE = [
  ['a 40-column table', '| ' + columns.join(' | ') + ' |\n|' + columns.map(() => '---').join('|') + '|\n' +
    [1, 2, 3].map((r) => '| ' + columns.map((c, i) => 'revenue ' + r + '.' + i).join(' | ') + ' |').join('\n'), 'table th'],
  ['a code block with a 3,000-character line', '```\n' + 'abcdefghij'.repeat(300) + '\n```', 'pre code'],
  ['a 30-level list', nested(30, (i) => '  '.repeat(i) + '- level ' + i + ' ' + words(3, 'item')), 'ul ul ul ul ul ul ul ul ul ul ul ul ul ul ul ul ul ul ul ul ul ul ul ul ul ul ul ul ul ul'],
  ['a 60-level quote', '>'.repeat(60) + ' ' + words(40, 'deep'), Array(60).fill('blockquote').join(' ')],
  ['raw pre', '<pre>' + words(400, 'pre') + '</pre>', 'pre'],
  ['nobr', '<nobr>' + words(400, 'nobr') + '</nobr>', 'nobr'],
  ['td nowrap', '<table><tr><td nowrap>' + words(400, 'cell') + '</td><td>next</td></tr></table>', 'td[nowrap]']
];

// The controls, the document, the message area and each answer's bubble.
const LAYOUT = `
  var selectors = arguments[0];
  var rect = function (e) { var r = e.getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, bottom: r.bottom }; };
  var main = document.querySelector('.main-content');
  var messages = document.getElementById('chat-messages');
  var bubbles = Array.from(messages.querySelectorAll('.chat-message-assistant .chat-bubble'));
  return {
    width: window.innerWidth, height: window.innerHeight,
    scrollWidth: document.documentElement.scrollWidth, clientWidth: document.documentElement.clientWidth,
    mainScroll: main.scrollWidth - main.clientWidth,
    messages: rect(messages),
    controls: ['chat-input', 'send-chat-btn', 'clear-chat-btn', 'show-context-btn'].map(function (id) {
      return { id: id, rect: rect(document.getElementById(id)) };
    }),
    bubbles: bubbles.map(function (b) {
      // The element that scrolls sideways: the bubble or one inside it.
      var scrolls = [b].concat(Array.from(b.querySelectorAll('*'))).filter(function (e) {
        var s = getComputedStyle(e).overflowX;
        return (s === 'auto' || s === 'scroll') && e.scrollWidth > e.clientWidth + 1;
      });
      return { rect: rect(b), scrolls: scrolls.length, drawn: !!b.querySelector(selectors[bubbles.indexOf(b)]) };
    })
  };`;

// Words of table cells broken over two lines.
const BROKEN_WORDS = `
  var broken = [];
  document.querySelectorAll('#chat-messages .chat-bubble td, #chat-messages .chat-bubble th').forEach(function (cell) {
    var text = cell.firstChild;
    if (!text || text.nodeType !== 3) return;
    var re = /\\S+/g, m;
    while ((m = re.exec(text.data))) {
      var range = document.createRange();
      range.setStart(text, m.index); range.setEnd(text, m.index + m[0].length);
      var tops = [];
      Array.prototype.forEach.call(range.getClientRects(), function (r) {
        var top = Math.round(r.top); if (r.width > 0 && tops.indexOf(top) === -1) tops.push(top);
      });
      if (tops.length > 1) broken.push(m[0]);
    }
  });
  return broken;`;

before(async () => {
  ({ world, driver, standin, chat } = await startChatWorld());
});

after(async () => {
  if (world) await world.close();
});

test('wide answers scroll inside their bubbles and leave the controls in the window, from 1,100 px down to 400 px', async () => {
  await driver.manage().window().setRect({ width: 1100, height: 800 });
  for (const [name, text] of WIDE) {
    chat.push(answer(text));
    await js('document.getElementById("chat-input").value = arguments[0]; Chat.sendMessage();', 'show ' + name);
    await waitFor(() => js('return !Chat.isLoading && !document.querySelector("#chat-messages .chat-bubble[aria-busy]")'),
      { what: 'the answer drawn: ' + name });
  }
  const selectors = WIDE.map((w) => w[2]);

  for (const [width, height] of [[1100, 800], [720, 600], [480, 400], [400, 300]]) {
    await windowTo(driver, width, height);
    const at = await js(LAYOUT, selectors);
    const where = width + ' px';
    assert.ok(at.scrollWidth <= at.clientWidth, `${where}: the page is ${at.scrollWidth} px wide in ${at.clientWidth}`);
    assert.ok(at.mainScroll <= 0, `${where}: the content scrolls ${at.mainScroll} px sideways`);
    for (const { id, rect } of at.controls) {
      assert.ok(rect.left >= 0 && rect.right <= at.width, `${where}: ${id} from ${rect.left} to ${rect.right}`);
    }
    assert.equal(at.bubbles.length, WIDE.length, where);
    at.bubbles.forEach((b, i) => {
      const name = where + ', ' + WIDE[i][0];
      assert.equal(b.drawn, true, name + ': drawn');
      assert.ok(b.rect.left >= at.messages.left && b.rect.right <= at.messages.right,
        `${name}: the bubble from ${b.rect.left} to ${b.rect.right} in ${at.messages.left} to ${at.messages.right}`);
      assert.ok(b.scrolls >= 1, name + ': scrolls inside its bubble');
    });
    assert.deepEqual(await js(BROKEN_WORDS), [], where + ': words broken in table cells');
    if (width === 1100 || width === 480) {
      for (let i = 0; i < WIDE.length; i++) {
        await js('var area = document.getElementById("chat-messages");' +
          'var b = area.querySelectorAll(".chat-message-assistant")[arguments[0]];' +
          'area.scrollTop += b.getBoundingClientRect().top - area.getBoundingClientRect().top - 8;', i);
        await screenshot(driver, `chat-wide-${width}-${i + 1}`);
      }
    }
  }
  await driver.manage().window().setRect({ width: 480, height: 400 });
});
