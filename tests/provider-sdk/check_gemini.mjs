// Reads what the provider fake serves for the Google Gemini API with the official client library
// and prints what the library made of it, one JSON object.
// Usage: node check_gemini.mjs <root URL>. The calling test scripts the answers in this order.
import { GoogleGenAI } from '@google/genai';

const ai = new GoogleGenAI({ apiKey: 'g-sdk', httpOptions: { baseUrl: process.argv[2] } });
const out = {};
const params = { model: 'm', contents: 'ping' };

function partsOf(r) {
  return r.candidates?.[0]?.content?.parts ?? [];
}

// 1. A stream of a thought, text and a function call, ending with STOP.
{
  const stream = await ai.models.generateContentStream(params);
  let text = '', thought = '', finish = null, usage = null;
  const calls = [];
  for await (const chunk of stream) {
    for (const p of partsOf(chunk)) {
      if (p.thought) thought += p.text ?? '';
      else if (p.text) text += p.text;
      if (p.functionCall) calls.push(p.functionCall);
    }
    finish = chunk.candidates?.[0]?.finishReason ?? finish;
    if (chunk.usageMetadata) usage = chunk.usageMetadata;
  }
  out.stream = { text, thought, finish, usage, calls };
}

// 2. A plain answer.
{
  const r = await ai.models.generateContent(params);
  out.plain = { text: r.text, finish: r.candidates[0].finishReason, usage: r.usageMetadata };
}

// 3. An error body.
try {
  await ai.models.generateContent(params);
  out.error = 'no error';
} catch (e) {
  out.error = { status: e.status, hasMessage: String(e.message).includes('API key not valid') };
}

// 4. A stream without a finish reason parses without one.
{
  const stream = await ai.models.generateContentStream(params);
  let finish = null, text = '';
  for await (const chunk of stream) {
    finish = chunk.candidates?.[0]?.finishReason ?? finish;
    text += partsOf(chunk).map((p) => p.text ?? '').join('');
  }
  out.unfinished = { finish, text };
}

// 5. A blocked prompt.
{
  const r = await ai.models.generateContent(params);
  out.blocked = { reason: r.promptFeedback?.blockReason ?? null };
}

// 6. Embeddings.
{
  const r = await ai.models.embedContent({ model: 'e', contents: ['a', 'b'] });
  out.embeddings = r.embeddings.map((e) => e.values);
}

process.stdout.write(JSON.stringify(out));
