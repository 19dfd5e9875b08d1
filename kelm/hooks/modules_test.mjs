// Drives a written kelm-hook.js module with a fake opencode plugin context or
// a fake Pi extension API; the fake kelm it names records each call.
// Usage: node modules_test.mjs <opencode|pi> <module.mjs> <record log>
import fs from "node:fs";

const [kind, modulePath, log] = process.argv.slice(2);
// The module lets go of its children (a real agent lives on anyway); this
// keeps the test's own process alive until the fake kelm has answered.
const alive = setInterval(() => {}, 1000);
const mod = await import(modulePath);

async function settle(lines) {
  for (let i = 0; i < 500; i++) {
    const have = fs.existsSync(log) ? fs.readFileSync(log, "utf8").split("\n").filter(Boolean).length : 0;
    if (have >= lines) return;
    await new Promise((r) => setTimeout(r, 20));
  }
}

if (kind === "opencode") {
  const h = await mod.KelmHook({ directory: "/work/proj" });
  await h.event({ event: { type: "session.created", properties: { info: { id: "s1" } } } });
  await h.event({ event: { type: "session.created", properties: { info: { id: "c1", parentID: "s1" } } } });
  await h["chat.message"]({ sessionID: "s1" });
  await h["chat.message"]({ sessionID: "c1" });
  await h["tool.execute.before"]({ sessionID: "s1", tool: "bash" }, { args: { command: "x".repeat(5000) } });
  await h.event({ event: { type: "session.error", properties: { sessionID: "s1", error: { name: "MessageAbortedError" } } } });
  await h.event({ event: { type: "session.idle", properties: { sessionID: "s1" } } });
  await h.dispose();
  await settle(5);
} else {
  const handlers = {};
  const api = { on: (name, fn) => (handlers[name] = fn) };
  mod.default(api);
  const ctx = { cwd: "/work/pi", sessionManager: { getSessionId: () => "p1" } };
  const fire = (name, e) => handlers[name](e, ctx);
  fire("session_start", {});
  fire("before_agent_start", { message: { type: "user" } });
  fire("tool_execution_start", { toolName: "read", args: {}, parentToolCallId: "t0" });
  fire("tool_execution_start", { toolName: "read", args: { path: "a" } });
  fire("ui_prompt_start", { title: "Allow?" });
  fire("agent_settled", {});
  fire("ui_prompt_start", { title: "late" });
  await fire("session_shutdown", { reason: "quit" });
  await settle(6);
}
clearInterval(alive);
