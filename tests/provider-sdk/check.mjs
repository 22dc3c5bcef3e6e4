// Reads what the provider fake serves with the official client library and prints what the
// library made of it, one JSON object, so the fake cannot drift from the real wire format.
// Usage: node check.mjs <base URL>. The calling test scripts the fake's answers in this order.
import OpenAI from 'openai';

const client = new OpenAI({ baseURL: process.argv[2], apiKey: 'sk-sdk', maxRetries: 0 });
const out = {};

// 1. A stream with reasoning pieces, a second choice, a finish reason and a usage-only chunk.
{
  const stream = await client.chat.completions.create({
    model: 'm', messages: [{ role: 'user', content: 'ping' }], stream: true,
    stream_options: { include_usage: true },
  });
  let content = '', reasoning = '', second = '', finish = null, usage = null, chunks = 0;
  for await (const chunk of stream) {
    chunks++;
    if (chunk.usage) usage = chunk.usage;
    for (const c of chunk.choices) {
      if (c.index !== 0) { second += c.delta.content ?? ''; continue; }
      content += c.delta.content ?? '';
      reasoning += c.delta.reasoning_content ?? c.delta.reasoning ?? '';
      if (c.finish_reason) finish = c.finish_reason;
    }
  }
  out.stream = { content, reasoning, second, finish, usage, chunks };
}

// 2. A stream of tool-call pieces.
{
  const stream = await client.chat.completions.create({
    model: 'm', messages: [{ role: 'user', content: 'x' }], stream: true,
  });
  const calls = [];
  for await (const chunk of stream) {
    for (const tc of chunk.choices[0]?.delta?.tool_calls ?? []) {
      calls[tc.index] ??= { id: '', name: '', args: '' };
      if (tc.id) calls[tc.index].id = tc.id;
      calls[tc.index].name += tc.function?.name ?? '';
      calls[tc.index].args += tc.function?.arguments ?? '';
    }
  }
  out.tools = calls;
}

// 3. A plain completion.
{
  const c = await client.chat.completions.create({ model: 'm', messages: [{ role: 'user', content: 'x' }] });
  out.completion = { content: c.choices[0].message.content, finish: c.choices[0].finish_reason,
                     usage: c.usage };
}

// 4. An error body.
try {
  await client.chat.completions.create({ model: 'm', messages: [{ role: 'user', content: 'x' }] });
  out.error = 'no error';
} catch (e) {
  out.error = { status: e.status, message: e.error?.message ?? null, type: e.error?.type ?? null };
}

// 5. A stream cut in the middle must fail.
try {
  const stream = await client.chat.completions.create({
    model: 'm', messages: [{ role: 'user', content: 'x' }], stream: true,
  });
  let content = '';
  for await (const chunk of stream) content += chunk.choices[0]?.delta?.content ?? '';
  out.cut = { failed: false, content };
} catch (e) {
  out.cut = { failed: true };
}

// 6. Embeddings, as floats.
{
  const e = await client.embeddings.create({ model: 'emb', input: ['a', 'b'], encoding_format: 'float' });
  out.embeddings = { data: e.data.map((d) => [d.index, d.embedding]), usage: e.usage };
}

// 7. The model list.
{
  const ids = [];
  for await (const m of client.models.list()) ids.push(m.id);
  out.models = ids;
}

process.stdout.write(JSON.stringify(out));
