// Tests of the agent script, run with node's built-in runner: node --test navoq-pi.test.mjs
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { PassThrough } from 'node:stream';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { compacted, createPeer, estimateTokens, runLoop } from './navoq-pi.mjs';

const script = join(dirname(fileURLToPath(import.meta.url)), 'navoq-pi.mjs');

// Plays the server: writes the start message, then answers each request with answer(frame),
// which returns the fields of the result (or an array of raw lines to write first, see deltas).
// Resolves with every line the script wrote once the script ends.
async function serve(start, answer, { run = (peer) => runLoop(peer) } = {}) {
  const toScript = new PassThrough();
  const fromScript = new PassThrough();
  const lines = [];
  let inFlight = 0;
  const rl = createInterface({ input: fromScript, crlfDelay: Infinity });
  rl.on('line', async (line) => {
    lines.push(line);
    const frame = JSON.parse(line);
    if (frame.type === 'done') return;
    inFlight++;
    assert.equal(inFlight, 1, 'the script sent a request before the last one was answered');
    const reply = await answer(frame);
    for (const d of reply.deltas ?? []) toScript.write(`${JSON.stringify({ type: 'delta', id: frame.id, delta: d })}\n`);
    delete reply.deltas;
    inFlight--;
    toScript.write(`${JSON.stringify({ type: 'result', id: frame.id, ...reply })}\n`);
  });
  toScript.write(`${JSON.stringify({ type: 'start', version: 1, tools: [], maxTurns: 8, contextTokens: 0, enableControl: false, ...start })}\n`);
  const peer = createPeer(toScript, fromScript);
  await run(peer);
  peer.close();
  fromScript.end();
  await new Promise((resolve) => rl.once('close', resolve));
  return lines.map((l) => JSON.parse(l));
}

const user = (content) => ({ role: 'user', content });
const call = (id, name, args = '{}') => ({ id, name, arguments: args });

test('a two-tool conversation: calls in order, results appended, then done', async () => {
  const seen = [];
  const frames = await serve({ messages: [{ role: 'system', content: 'rules' }, user('hi')] }, (f) => {
    if (f.type === 'model') {
      seen.push(structuredClone(f.messages));
      if (seen.length === 1) {
        return { model: { text: 'looking', providerData: { blob: [1, 2] }, toolCalls: [call('a', 'search', '{"q":"x"}'), call('b', 'fetch')] } };
      }
      return { model: { text: 'answer' } };
    }
    if (f.type === 'tool') return f.call.id === 'a' ? { text: 'found', isError: false } : { text: 'boom', isError: true };
    throw new Error(`unexpected ${f.type}`);
  });
  assert.deepEqual(frames.map((f) => f.type), ['model', 'tool', 'tool', 'model', 'done']);
  assert.deepEqual(frames[1].call, call('a', 'search', '{"q":"x"}'));
  assert.deepEqual(frames[2].call, call('b', 'fetch'));
  assert.deepEqual(frames.at(-1), { type: 'done', failed: false, limitReached: false });
  // The second turn replays the assistant message unchanged and both results, the failed one too.
  assert.deepEqual(seen[1].slice(2), [
    { role: 'assistant', content: 'looking', providerData: { blob: [1, 2] }, toolCalls: [call('a', 'search', '{"q":"x"}'), call('b', 'fetch')] },
    { role: 'tool', content: 'found', toolCallId: 'a', toolName: 'search' },
    { role: 'tool', content: 'boom', toolCallId: 'b', toolName: 'fetch' },
  ]);
  // Ids are unique and every request is answered before the next.
  assert.equal(new Set(frames.filter((f) => f.id).map((f) => f.id)).size, 4);
});

test('deltas are passed over while waiting for a result', async () => {
  const frames = await serve({ messages: [user('hi')] }, () => ({ deltas: ['He', 'llo'], model: { text: 'Hello' } }));
  assert.deepEqual(frames.map((f) => f.type), ['model', 'done']);
});

test('maxTurns ends the loop with limitReached', async () => {
  for (const [maxTurns, turns] of [[0, 1], [1, 1], [3, 3]]) {
    const frames = await serve({ messages: [user('hi')], maxTurns }, (f) =>
      f.type === 'model' ? { model: { text: '', toolCalls: [call(`c${f.id}`, 'search')] } } : { text: 'ok', isError: false });
    assert.equal(frames.filter((f) => f.type === 'model').length, turns, `maxTurns ${maxTurns}`);
    assert.deepEqual(frames.at(-1), { type: 'done', failed: false, limitReached: true });
  }
});

test('compaction only when contextTokens is set and the conversation outgrows it', async () => {
  const big = 'x'.repeat(400); // about 100 tokens
  const ask = (start) => serve(start, (f) => {
    if (f.type === 'compact') return { text: 'short' };
    return { model: { text: 'done' } };
  });
  const none = await ask({ messages: [user(big)], contextTokens: 0 });
  assert.deepEqual(none.map((f) => f.type), ['model', 'done']);
  const fits = await ask({ messages: [user(big)], contextTokens: 1000 });
  assert.deepEqual(fits.map((f) => f.type), ['model', 'done']);
  const grows = await ask({ messages: [{ role: 'system', content: 'rules' }, user(big)], contextTokens: 50 });
  assert.deepEqual(grows.map((f) => f.type), ['compact', 'model', 'done']);
  assert.deepEqual(grows[1].messages, [{ role: 'system', content: 'rules' }, { role: 'user', content: 'Summary of the conversation so far:\nshort' }]);
});

test('controls only when enabled; their texts join the conversation', async () => {
  const off = await serve({ messages: [user('hi')] }, () => ({ model: { text: 'ok' } }));
  assert.ok(!off.some((f) => f.type === 'control'));
  const on = await serve({ messages: [user('hi')], enableControl: true }, (f) =>
    f.type === 'control' ? { controls: [{ sequence: 1, mode: 'steer', text: 'be brief' }, { text: '' }] } : { model: { text: 'ok' } });
  assert.deepEqual(on.map((f) => f.type), ['control', 'model', 'done']);
  assert.deepEqual(on[1].messages.at(-1), user('be brief'));
  // A null list is no instruction.
  const empty = await serve({ messages: [user('hi')], enableControl: true }, (f) => (f.type === 'control' ? { controls: null } : { model: { text: 'ok' } }));
  assert.deepEqual(empty[1].messages, [user('hi')]);
});

test('estimates and compaction helpers', () => {
  assert.equal(estimateTokens([user('abcd'), { role: 'assistant', content: '', toolCalls: [call('a', 'ab', 'cd')] }]), 2);
  assert.equal(estimateTokens([user('é')]), 1);
  assert.deepEqual(compacted([user('a')], 's'), [user('Summary of the conversation so far:\ns')]);
});

// The real entry point: an empty environment, one argument, a foreign working directory.
function runScript(lines, { closeAfter = true } = {}) {
  const child = spawn(process.execPath, [script], { env: {}, cwd: '/', stdio: ['pipe', 'pipe', 'ignore'] });
  let out = '';
  child.stdout.on('data', (b) => { out += b; });
  for (const l of lines) child.stdin.write(`${l}\n`);
  if (closeAfter) child.stdin.end();
  return new Promise((resolve) => child.on('close', (code) => resolve({ code, out, child })));
}

test('as a program: a model request, then done; every line is JSON', async () => {
  const child = spawn(process.execPath, [script], { env: {}, cwd: '/', stdio: ['pipe', 'pipe', 'ignore'] });
  const rl = createInterface({ input: child.stdout, crlfDelay: Infinity });
  const out = [];
  rl.on('line', (line) => {
    out.push(line);
    const f = JSON.parse(line);
    if (f.type === 'model') child.stdin.write(`${JSON.stringify({ type: 'result', id: f.id, model: { text: 'hi' } })}\n`);
  });
  child.stdin.write(`${JSON.stringify({ type: 'start', version: 1, messages: [user('hi')], tools: [], maxTurns: 1, contextTokens: 0, enableControl: false })}\n`);
  const code = await new Promise((resolve) => child.on('close', resolve));
  assert.equal(code, 0);
  assert.deepEqual(out.map((l) => JSON.parse(l).type), ['model', 'done']);
  for (const l of out) assert.ok(l.trim() !== '' && typeof JSON.parse(l) === 'object');
});

test('as a program: a broken start or answer ends with done failed', async () => {
  for (const lines of [['not json'], ['{"type":"model"}'], [JSON.stringify({ type: 'start', version: 1, messages: [user('hi')], maxTurns: 1 }), 'garbage']]) {
    const { code, out } = await runScript(lines);
    const frames = out.trim().split('\n').map((l) => JSON.parse(l));
    assert.deepEqual(frames.at(-1), { type: 'done', failed: true, limitReached: false }, lines.join(' | '));
    assert.equal(code, 1);
  }
});

test('as a program: the server going away ends the script quietly', async () => {
  const { code, out } = await runScript([JSON.stringify({ type: 'start', version: 1, messages: [user('hi')], maxTurns: 1 })]);
  assert.equal(code, 0);
  assert.deepEqual(out.trim().split('\n').map((l) => JSON.parse(l).type), ['model']);
});
