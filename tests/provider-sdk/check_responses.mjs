// Reads what the provider fake serves for the OpenAI Responses API with the official client
// library and prints what the library made of it, one JSON object.
// Usage: node check_responses.mjs <base URL>. The calling test scripts the answers in this order.
import OpenAI from 'openai';

const client = new OpenAI({ baseURL: process.argv[2], apiKey: 'sk-sdk', maxRetries: 0 });
const out = {};
const params = { model: 'm', input: 'ping', store: false };

// 1. A stream with a reasoning summary and text, through the helper that checks the event order
//    and builds the final response from the events.
{
  const stream = client.responses.stream(params);
  const types = [];
  let text = '', reasoning = '';
  for await (const ev of stream) {
    types.push(ev.type);
    if (ev.type === 'response.output_text.delta') text += ev.delta;
    if (ev.type === 'response.reasoning_summary_text.delta') reasoning += ev.delta;
  }
  const final = await stream.finalResponse();
  out.stream = { text, reasoning, types, status: final.status,
                 usage: final.usage, items: final.output.map((i) => i.type),
                 encrypted: final.output.find((i) => i.type === 'reasoning')?.encrypted_content };
}

// 2. A stream of a function call.
{
  const stream = client.responses.stream(params);
  for await (const ev of stream) { /* drain */ }
  const final = await stream.finalResponse();
  out.call = final.output.filter((i) => i.type === 'function_call')
    .map((i) => ({ call_id: i.call_id, name: i.name, arguments: i.arguments }));
}

// 3. A plain response.
{
  const r = await client.responses.create(params);
  out.plain = { status: r.status, output_text: r.output_text, usage: r.usage };
}

// 4. An answer cut at the output limit.
{
  const stream = await client.responses.create({ ...params, stream: true });
  let last = null;
  for await (const ev of stream) last = ev;
  out.incomplete = { type: last.type, status: last.response.status,
                     reason: last.response.incomplete_details?.reason ?? null };
}

// 5. An error event.
try {
  const stream = await client.responses.create({ ...params, stream: true });
  for await (const ev of stream) { /* drain */ }
  out.errorEvent = 'no error';
} catch (e) {
  out.errorEvent = { message: e.message };
}

// 6. A stream that ends without its final event parses without one.
{
  const stream = await client.responses.create({ ...params, stream: true });
  const types = [];
  for await (const ev of stream) types.push(ev.type);
  out.unfinished = { last: types[types.length - 1] };
}

// 7. An error body.
try {
  await client.responses.create(params);
  out.error = 'no error';
} catch (e) {
  out.error = { status: e.status, message: e.error?.message ?? null };
}

process.stdout.write(JSON.stringify(out));
