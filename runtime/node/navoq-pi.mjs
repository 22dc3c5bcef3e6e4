// The agent loop of navoq-server, run by the bundled Node.js as `node navoq-pi.mjs`.
//
// Plain Node, no dependencies: it runs with an empty environment and any working directory. It
// speaks JSON lines with the server over standard input and output: it reads the start line,
// asks the server for model turns and tool calls one request at a time, and ends with "done".
// The server owns credentials, data and the user; this script only decides the order of things.
import { createInterface } from 'node:readline';
import { pathToFileURL } from 'node:url';

// A rough token count of a conversation: four bytes of UTF-8 per token.
export function estimateTokens(messages) {
  let bytes = 0;
  for (const m of messages) {
    bytes += Buffer.byteLength(m.content ?? '');
    for (const c of m.toolCalls ?? []) bytes += Buffer.byteLength(c.arguments ?? '') + Buffer.byteLength(c.name ?? '');
    if (m.providerData !== undefined) bytes += Buffer.byteLength(JSON.stringify(m.providerData));
  }
  return Math.ceil(bytes / 4);
}

// The conversation after compaction: its leading system messages, then the summary.
export function compacted(messages, summary) {
  const head = [];
  for (const m of messages) {
    if (m.role !== 'system') break;
    head.push(m);
  }
  return [...head, { role: 'user', content: `Summary of the conversation so far:\n${summary}` }];
}

// A peer over two streams: send() writes one request and waits for its result, ignoring deltas.
export function createPeer(input, output) {
  const rl = createInterface({ input, crlfDelay: Infinity });
  const lines = [];
  const waiters = [];
  let ended = false;
  rl.on('line', (line) => {
    if (waiters.length) waiters.shift().resolve(line);
    else lines.push(line);
  });
  rl.on('close', () => {
    ended = true;
    while (waiters.length) waiters.shift().resolve(null);
  });
  const nextLine = () => {
    if (lines.length) return Promise.resolve(lines.shift());
    if (ended) return Promise.resolve(null);
    return new Promise((resolve) => waiters.push({ resolve }));
  };
  let nextId = 1;
  const write = (obj) => output.write(`${JSON.stringify(obj)}\n`);
  return {
    async readJSON() {
      const line = await nextLine();
      if (line === null) return null;
      return JSON.parse(line);
    },
    async request(type, fields) {
      const id = String(nextId++);
      write({ type, id, ...fields });
      for (;;) {
        const msg = await this.readJSON();
        if (msg === null) return null;
        if (msg.type === 'delta' && msg.id === id) continue;
        if (msg.type === 'result' && msg.id === id) return msg;
        throw new Error(`unexpected message ${msg.type} for request ${id}`);
      }
    },
    done(failed, limitReached) {
      write({ type: 'done', failed, limitReached });
    },
    close() {
      rl.close();
    },
  };
}

// One loop. Returns when the model answers without tool calls, when maxTurns is used up or when
// the server goes away (null from a request).
export async function runLoop(peer) {
  const start = await peer.readJSON();
  if (start === null) return;
  if (start.type !== 'start' || !Array.isArray(start.messages)) throw new Error('no start message');
  const maxTurns = Math.max(1, Number(start.maxTurns) || 1);
  const contextTokens = Number(start.contextTokens) || 0;
  let messages = start.messages.slice();
  let compactedAt = -1; // conversation length right after the last compaction
  for (let turn = 0; ; turn++) {
    if (turn >= maxTurns) {
      peer.done(false, true);
      return;
    }
    if (start.enableControl) {
      const res = await peer.request('control', {});
      if (res === null) return;
      for (const c of res.controls ?? []) {
        if (c && typeof c.text === 'string' && c.text !== '') messages.push({ role: 'user', content: c.text });
      }
    }
    if (contextTokens > 0 && messages.length !== compactedAt && estimateTokens(messages) > contextTokens) {
      const res = await peer.request('compact', { messages });
      if (res === null) return;
      messages = compacted(messages, res.text ?? '');
      compactedAt = messages.length;
    }
    const res = await peer.request('model', { messages });
    if (res === null) return;
    const model = res.model ?? {};
    const calls = Array.isArray(model.toolCalls) ? model.toolCalls : [];
    const answer = { role: 'assistant', content: model.text ?? '' };
    if (model.providerData !== undefined) answer.providerData = model.providerData;
    if (calls.length) answer.toolCalls = calls;
    messages.push(answer);
    if (!calls.length) {
      peer.done(false, false);
      return;
    }
    for (const call of calls) {
      const out = await peer.request('tool', { call });
      if (out === null) return;
      // An error result goes back to the model like any other; it decides what to do next.
      messages.push({ role: 'tool', content: out.text ?? '', toolCallId: call.id, toolName: call.name });
    }
  }
}

async function main() {
  process.stdout.on('error', () => process.exit(0));
  const peer = createPeer(process.stdin, process.stdout);
  try {
    await runLoop(peer);
  } catch {
    peer.done(true, false);
    process.exitCode = 1;
  }
  peer.close();
  process.stdin.destroy();
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) main();
