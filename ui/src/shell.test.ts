import { describe, expect, it } from "vitest";
import { ShellClient, Transport } from "./shell";

class FakeTransport implements Transport {
  sent: any[] = [];
  onMessage: ((text: string) => void) | null = null;
  send(text: string) {
    this.sent.push(JSON.parse(text));
  }
  deliver(message: unknown) {
    this.onMessage?.(typeof message === "string" ? message : JSON.stringify(message));
  }
}

describe("ShellClient", () => {
  it("matches replies to calls by id, in any order, and rejects refusals", async () => {
    const t = new FakeTransport();
    const c = new ShellClient(t, () => {});
    const a = c.invoke("execute_command", { request: { Command: "list-folders" } });
    const b = c.invoke("cancel_command");
    expect(t.sent.map((m) => [m.kind, m.cmd, m.args])).toEqual([
      ["invoke", "execute_command", { request: { Command: "list-folders" } }],
      ["invoke", "cancel_command", {}],
    ]);
    const [first, second] = t.sent.map((m) => m.id);
    expect(first).not.toEqual(second);
    t.deliver({ kind: "reply", id: second, ok: true, value: { success: true } });
    t.deliver({ kind: "reply", id: first, ok: false, error: "invalid args `request`" });
    t.deliver({ kind: "reply", id: first, ok: true, value: "late duplicate, ignored" });
    await expect(b).resolves.toEqual({ success: true });
    await expect(a).rejects.toThrow("invalid args `request`");
  });

  it("delivers events to every listener until removed, and survives junk", () => {
    const t = new FakeTransport();
    const c = new ShellClient(t, () => {});
    const seen: unknown[] = [];
    const off = c.listen("engine-log", (p) => seen.push(p));
    c.listen("engine-log", () => {
      throw new Error("a broken listener does not stop the others");
    });
    t.deliver("not json");
    t.deliver({ kind: "event", event: "engine-log", payload: "STATUS: one" });
    t.deliver({ kind: "event", event: "update-progress", payload: { downloaded: 1 } });
    off();
    t.deliver({ kind: "event", event: "engine-log", payload: "STATUS: two" });
    expect(seen).toEqual(["STATUS: one"]);
  });

  it("two clients on one channel never take each other's replies", async () => {
    const t = new FakeTransport();
    const a = new ShellClient(t, () => {});
    const inbox = t.onMessage!;
    const b = new ShellClient(t, () => {});
    const both = (text: string) => {
      inbox(text);
      t.onMessage!(text);
    };
    const pa = a.invoke("cancel_command");
    const pb = b.invoke("cancel_command");
    const [ida, idb] = t.sent.map((m) => m.id);
    both(JSON.stringify({ kind: "reply", id: idb, ok: true, value: "b" }));
    both(JSON.stringify({ kind: "reply", id: ida, ok: true, value: "a" }));
    await expect(pa).resolves.toBe("a");
    await expect(pb).resolves.toBe("b");
  });

  it("follows navigation and fails pending calls when the channel closes", async () => {
    const t = new FakeTransport();
    const urls: string[] = [];
    const c = new ShellClient(t, (u) => urls.push(u));
    t.deliver({ kind: "navigate", url: "/index.html" });
    expect(urls).toEqual(["/index.html"]);
    const p = c.invoke("check_file_exists", { path: "/x" });
    c.failPending("The command channel closed.");
    await expect(p).rejects.toThrow("closed");
  });
});
