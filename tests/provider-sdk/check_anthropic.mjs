// Reads what the provider fake serves for the Anthropic Messages API with the official client
// library and prints what the library made of it, one JSON object.
// Usage: node check_anthropic.mjs <base URL>. The calling test scripts the answers in this order.
import Anthropic from '@anthropic-ai/sdk';

const client = new Anthropic({ baseURL: process.argv[2], apiKey: 'sk-ant-sdk', maxRetries: 0 });
const out = {};
const params = { model: 'm', max_tokens: 64, messages: [{ role: 'user', content: 'ping' }] };

// 1. A stream of thinking, text and a tool call, folded by the library's message stream.
{
  const stream = client.messages.stream(params);
  let text = '';
  stream.on('text', (t) => { text += t; });
  const types = [];
  for await (const ev of stream) types.push(ev.type);
  const m = await stream.finalMessage();
  out.stream = { text, types, content: m.content, stop_reason: m.stop_reason, usage: m.usage };
}

// 2. A plain message.
{
  const m = await client.messages.create(params);
  out.plain = { content: m.content, stop_reason: m.stop_reason, usage: m.usage };
}

// 3. An error body.
try {
  await client.messages.create(params);
  out.error = 'no error';
} catch (e) {
  out.error = { status: e.status, type: e.error?.error?.type ?? null,
                message: e.error?.error?.message ?? null };
}

// 4. An error event inside a stream.
try {
  const stream = await client.messages.create({ ...params, stream: true });
  for await (const ev of stream) { /* drain */ }
  out.errorEvent = 'no error';
} catch (e) {
  out.errorEvent = { type: e.error?.error?.type ?? null, message: e.error?.error?.message ?? null };
}

// 5. A stream without message_stop parses, and shows that the marker never came.
{
  const stream = await client.messages.create({ ...params, stream: true });
  const types = [];
  for await (const ev of stream) types.push(ev.type);
  out.unfinished = { sawStop: types.includes('message_stop'), last: types[types.length - 1] };
}

// 6. A stream cut in the middle must fail.
try {
  const stream = await client.messages.create({ ...params, stream: true });
  for await (const ev of stream) { /* drain */ }
  out.cut = { failed: false };
} catch (e) {
  out.cut = { failed: true };
}

process.stdout.write(JSON.stringify(out));
