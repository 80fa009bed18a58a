// The official OpenAI client against the gateway's /v1 routes.
import assert from "node:assert/strict";
import { test } from "node:test";
import OpenAI from "openai";

const client = new OpenAI({
  baseURL: `${process.env.GATEWAY_URL}/v1`,
  apiKey: process.env.GATEWAY_KEY,
  maxRetries: 0,
});
const model = "tolmak3.8-27b";
const weather = {
  type: "function",
  function: {
    name: "get_weather",
    description: "Weather of a city",
    parameters: { type: "object", properties: { city: { type: "string" } }, required: ["city"] },
  },
};

test("models lists the local model", async () => {
  const page = await client.models.list();
  assert.deepEqual(page.data.map((m) => m.id), [model]);
});

test("plain chat", async () => {
  const answer = await client.chat.completions.create({ model, messages: [{ role: "user", content: "hi" }] });
  assert.equal(answer.choices[0].message.content, "Hello from the local runtime.");
  assert.equal(answer.usage.completion_tokens, 9);
});

test("stream with usage", async () => {
  const stream = await client.chat.completions.create({
    model,
    messages: [{ role: "user", content: "hi" }],
    stream: true,
    stream_options: { include_usage: true },
  });
  let text = "";
  let usage;
  for await (const chunk of stream) {
    text += chunk.choices[0]?.delta?.content ?? "";
    if (chunk.usage) usage = chunk.usage;
  }
  assert.equal(text, "Hello from the local runtime.");
  assert.equal(usage.prompt_tokens, 21);
  assert.equal(usage.completion_tokens, 9);
});

test("forced tool, plain and streamed, then the continuation", async () => {
  const messages = [{ role: "user", content: "weather in Paris?" }];
  const forced = { type: "function", function: { name: "get_weather" } };
  const answer = await client.chat.completions.create({ model, messages, tools: [weather], tool_choice: forced });
  const call = answer.choices[0].message.tool_calls[0];
  assert.equal(answer.choices[0].finish_reason, "tool_calls");
  assert.equal(call.function.name, "get_weather");
  assert.deepEqual(JSON.parse(call.function.arguments), { city: "fake" });

  const stream = client.chat.completions.stream({ model, messages, tools: [weather], tool_choice: "required" });
  const final = await stream.finalChatCompletion();
  assert.equal(final.choices[0].message.tool_calls[0].function.name, "get_weather");

  const next = await client.chat.completions.create({
    model,
    tools: [weather],
    messages: [
      ...messages,
      { role: "assistant", content: null, tool_calls: [call] },
      { role: "tool", tool_call_id: call.id, content: "sunny" },
    ],
  });
  assert.equal(next.choices[0].message.content, "Hello from the local runtime.");
});

test("a wrong key is an authentication error", async () => {
  const wrong = new OpenAI({ baseURL: `${process.env.GATEWAY_URL}/v1`, apiKey: "vzk_wrong", maxRetries: 0 });
  await assert.rejects(wrong.models.list(), OpenAI.AuthenticationError);
});
