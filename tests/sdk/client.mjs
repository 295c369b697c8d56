// Uses the proxy at the base URL given as the first argument the way a coding
// tool does, and prints what the SDK made of each answer as one JSON line.
import OpenAI from "openai";

const client = new OpenAI({ baseURL: process.argv[2], apiKey: "sk-sdk-test", maxRetries: 0, timeout: 20000 });
const out = {};

const whole = await client.chat.completions.create({
  model: "gpt-x",
  messages: [{ role: "user", content: "hello" }],
  temperature: 0.2,
});
out.whole = whole.choices[0].message.content;
out.wholeUsage = whole.usage;

const stream = await client.chat.completions.create({
  model: "gpt-x",
  messages: [{ role: "user", content: "hello again" }],
  stream: true,
  stream_options: { include_usage: true },
});
out.streamed = "";
for await (const chunk of stream) {
  out.streamed += chunk.choices[0]?.delta?.content ?? "";
  if (chunk.usage) {
    out.streamUsage = chunk.usage;
  }
}

const models = await client.models.list();
out.models = models.data.map((m) => `${m.id}/${m.owned_by}`);

try {
  await client.chat.completions.create({ model: "gpt-x", messages: [{ role: "User", content: "x" }] });
  out.refusal = "accepted";
} catch (err) {
  out.refusal = err.status;
}

console.log(JSON.stringify(out));
