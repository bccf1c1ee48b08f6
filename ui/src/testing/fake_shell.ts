// A stand-in for the shell in unit tests: records every call, lets the test
// answer them in any order, and delivers events.
import type { ShellApi } from "../engine";

export interface Call {
  command: string;
  args: Record<string, any>;
  request: Record<string, any>;
  resolve(value: unknown): void;
  reject(error: Error): void;
}

export class FakeShell implements ShellApi {
  calls: Call[] = [];
  private listeners = new Map<string, Set<(p: any) => void>>();
  // Answers calls at once when it returns something other than undefined.
  auto: ((c: Call) => unknown) | null = null;
  private awaited: { command: string; found: (c: Call) => void }[] = [];

  invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      const call: Call = {
        command,
        args: args as Record<string, any>,
        request: ((args as any).request ?? {}) as Record<string, any>,
        resolve: resolve as (v: unknown) => void,
        reject,
      };
      this.calls.push(call);
      for (const w of this.awaited.filter((w) => w.command === command)) w.found(call);
      this.awaited = this.awaited.filter((w) => w.command !== command);
      const answer = this.auto?.(call);
      if (answer !== undefined) resolve(answer as T);
    });
  }

  // The first call of `command`, made already or still to come.
  callOf(command: string): Promise<Call> {
    const made = this.calls.find((c) => c.command === command);
    if (made) return Promise.resolve(made);
    return new Promise((found) => this.awaited.push({ command, found }));
  }

  listen<T>(event: string, handler: (payload: T) => void): () => void {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(handler as (p: any) => void);
    return () => set!.delete(handler as (p: any) => void);
  }

  emit(event: string, payload: unknown): void {
    for (const h of this.listeners.get(event) ?? []) h(payload);
  }

  engine(line: string | object): void {
    this.emit("engine-log", typeof line === "string" ? line : `PROGRESS_JSON:${JSON.stringify(line)}`);
  }

  engineCalls(command: string): Call[] {
    return this.calls.filter((c) => c.command === "execute_command" && c.request.Command === command);
  }

  last(command: string): Call {
    const list = this.engineCalls(command);
    if (!list.length) throw new Error(`no ${command} call`);
    return list[list.length - 1];
  }
}

export class MemoryStorage {
  data = new Map<string, string>();
  getItem(k: string) {
    return this.data.has(k) ? this.data.get(k)! : null;
  }
  setItem(k: string, v: string) {
    this.data.set(k, v);
  }
  removeItem(k: string) {
    this.data.delete(k);
  }
}

// Lets pending promise callbacks run.
export async function settle(): Promise<void> {
  for (let i = 0; i < 5; i++) await Promise.resolve();
}

export function summary(id: string, extra: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    entry_id: id,
    subject: `Subject ${id}`,
    sender: `Sender ${id}`,
    date: "2024-03-05T09:07:01+00:00",
    is_read: true,
    size: 1000,
    ...extra,
  };
}
