// The official Anthropic client (0.x and 1.x) against the gateway's
// Messages route.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import Anthropic0 from "@anthropic-ai/sdk";
import Anthropic1 from "anthropic-sdk-1";

const model = "tolmak3.8-27b";
const weather = {
  name: "get_weather",
  description: "Weather of a city",
  input_schema: { type: "object", properties: { city: { type: "string" } }, required: ["city"] },
};

for (const [name, Anthropic] of [["0.x", Anthropic0], ["1.x", Anthropic1]]) {
  const client = new Anthropic({ baseURL: process.env.GATEWAY_URL, apiKey: process.env.GATEWAY_KEY, maxRetries: 0 });

  describe(`Anthropic SDK ${name}`, () => {
    test("plain and with a system prompt", async () => {
      const plain = await client.messages.create({ model, max_tokens: 64, messages: [{ role: "user", content: "hi" }] });
      assert.equal(plain.content[0].type, "text");
      assert.equal(plain.content[0].text, "Hello from the local runtime.");
      assert.equal(plain.stop_reason, "end_turn");
      assert.deepEqual([plain.usage.input_tokens, plain.usage.output_tokens], [21, 9]);
      const system = await client.messages.create({
        model,
        max_tokens: 64,
        system: [{ type: "text", text: "Be brief." }],
        messages: [{ role: "user", content: "hi" }],
      });
      assert.equal(system.content[0].text, "Hello from the local runtime.");
    });

    test("stream events in order, with the runtime's token counts", async () => {
      const stream = client.messages.stream({ model, max_tokens: 64, messages: [{ role: "user", content: "hi" }] });
      const types = [];
      stream.on("streamEvent", (event) => types.push(event.type));
      const final = await stream.finalMessage();
      assert.equal(types[0], "message_start");
      assert.equal(types.at(-1), "message_stop");
      assert.equal(types.at(-2), "message_delta");
      assert.ok(types.includes("content_block_delta"));
      assert.equal(final.content[0].text, "Hello from the local runtime.");
      assert.equal(final.usage.output_tokens, 9);
      assert.equal(final.usage.input_tokens, 21);
    });

    test("forced tool, plain and streamed, and a tool loop with a thinking block", async () => {
      const messages = [{ role: "user", content: "weather in Paris?" }];
      const forced = await client.messages.create({
        model, max_tokens: 64, messages, tools: [weather], tool_choice: { type: "tool", name: "get_weather" },
      });
      const use = forced.content.find((block) => block.type === "tool_use");
      assert.equal(forced.stop_reason, "tool_use");
      assert.equal(use.name, "get_weather");
      assert.deepEqual(use.input, { city: "fake" });

      const streamed = await client.messages
        .stream({ model, max_tokens: 64, messages, tools: [weather], tool_choice: { type: "any" } })
        .finalMessage();
      assert.deepEqual(streamed.content.find((block) => block.type === "tool_use").input, { city: "fake" });

      const next = await client.messages.create({
        model,
        max_tokens: 64,
        tools: [weather],
        messages: [
          ...messages,
          {
            role: "assistant",
            content: [{ type: "thinking", thinking: "I should call the tool.", signature: "sig" }, use],
          },
          { role: "user", content: [{ type: "tool_result", tool_use_id: use.id, content: "sunny" }] },
        ],
      });
      assert.equal(next.content[0].text, "Hello from the local runtime.");
    });

    test("empty messages are a bad request", async () => {
      await assert.rejects(client.messages.create({ model, max_tokens: 64, messages: [] }), Anthropic.BadRequestError);
    });

    test("wrong and missing keys are authentication errors", async () => {
      const wrong = new Anthropic({ baseURL: process.env.GATEWAY_URL, apiKey: "vzk_wrong", maxRetries: 0 });
      await assert.rejects(
        wrong.messages.create({ model, max_tokens: 8, messages: [{ role: "user", content: "hi" }] }),
        Anthropic.AuthenticationError,
      );
      // No key header at all (both header forms explicitly left out).
      const none = new Anthropic({
        baseURL: process.env.GATEWAY_URL, apiKey: "unused", authToken: null, maxRetries: 0,
        defaultHeaders: { "x-api-key": null, Authorization: null },
      });
      await assert.rejects(
        none.messages.create({ model, max_tokens: 8, messages: [{ role: "user", content: "hi" }] }),
        Anthropic.AuthenticationError,
      );
    });
  });
}
