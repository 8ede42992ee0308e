'use strict';
// Chat rendering benchmark: a model's answer streamed into the chat (the real
// page scripts under jsdom, through the same streaming path as the page
// tests), for answers of shapes that are slow to parse, against plain text of
// the same length. Each answer comes as one event per three characters; each
// figure is the median of BENCH_ROUNDS turns (default 5), each turn in a
// thread of its own. Prints one table; asserts nothing.
//
//   node bench/chat_render.js [length]

const { openPage, until } = require('../tests/pages/support/page.js');
const { makeWorld, connect, signIn } = require('../tests/pages/support/world.js');
const { sseData } = require('../tests/support/standin');
const { median } = require('../tests/support/chat-turns');

const LENGTH = Number(process.argv[2] || 4800);
const ROUNDS = Number(process.env.BENCH_ROUNDS || 5);
const PIECE = 3;
const SHAPES = ['[](', '[x](', '![x](', '>', '> ', '*a', '`', '[', '<'];
const PLAIN = 'plain text ';

const fill = (shape) => shape.repeat(Math.ceil(LENGTH / shape.length)).slice(0, LENGTH);

function events(answer) {
  let out = '';
  for (let i = 0; i < answer.length; i += PIECE) out += sseData({ choices: [{ delta: { content: answer.slice(i, i + PIECE) } }] });
  return out + 'data: [DONE]\n\n';
}

async function main() {
  const world = await makeWorld();
  let answer = '';
  world.server.routes['POST /api/ai/chat'] = () => ({ headers: { 'Content-Type': 'text/event-stream' }, body: events(answer) });
  const page = await openPage({ shell: world.shell });
  try {
    await connect(page, world.server.base);
    await signIn(page);
    const Chat = page.window.Chat;
    const turn = async (content) => {
      answer = content;
      page.click('new-chat-btn');
      page.$('chat-input').value = 'q';
      const started = process.hrtime.bigint();
      page.enter('chat-input');
      await until(() => !Chat.isLoading, 600000, 'the turn');
      return Number(process.hrtime.bigint() - started) / 1e6;
    };
    // Shapes and plain text alternate round by round.
    const times = new Map([[PLAIN, []], ...SHAPES.map((s) => [s, []])]);
    await turn(fill(PLAIN));
    for (let round = 0; round < ROUNDS; round++) {
      for (const shape of times.keys()) times.get(shape).push(await turn(fill(shape)));
    }
    const plain = median(times.get(PLAIN));
    const rows = SHAPES.map((s) => [s, median(times.get(s))]).sort((a, b) => b[1] - a[1]);
    console.log(`chat turn, ${LENGTH} characters in ${Math.ceil(LENGTH / PIECE)} pieces, median of ${ROUNDS}`);
    console.log('answer          turn ms   against plain text');
    console.log('--------------  --------  ------------------');
    console.log(`${JSON.stringify(PLAIN).padEnd(14)}  ${plain.toFixed(1).padStart(8)}`);
    rows.forEach(([shape, ms], k) => {
      console.log(`${JSON.stringify(shape).padEnd(14)}  ${ms.toFixed(1).padStart(8)}  ${(ms / plain).toFixed(2)}x${k === 0 ? ' (worst)' : ''}`);
    });
  } finally {
    page.close();
    await world.close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
