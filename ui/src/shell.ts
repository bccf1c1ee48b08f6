// The page's side of the shell's command channel: invoke(command, args) and
// listen(event, handler), over whichever transport the shell provides. The
// desktop shell gives a script message handler (window.webkit.messageHandlers.qx)
// and delivers messages by calling window.__qx_receive(text); the loopback
// shell (--serve) gives a WebSocket at /ipc. The page never knows which.
//
// Wire messages (JSON text):
//   page -> shell  {"kind":"invoke","id":n,"cmd":name,"args":{...}}
//   shell -> page  {"kind":"reply","id":n,"ok":true,"value":v}
//                  {"kind":"reply","id":n,"ok":false,"error":text}
//                  {"kind":"event","event":name,"payload":p}
//                  {"kind":"navigate","url":path}

export type EventHandler<T = unknown> = (payload: T) => void;

export interface Transport {
  send(text: string): void;
  // Called by the transport for every message from the shell.
  onMessage: ((text: string) => void) | null;
}

interface Pending {
  resolve: (value: unknown) => void;
  reject: (error: Error) => void;
}

export class ShellClient {
  // Ids carry a per-client tag, so two clients on one channel never take
  // each other's replies.
  private readonly tag = Math.random().toString(36).slice(2, 10);
  private nextId = 1;
  private readonly pending = new Map<string, Pending>();
  private readonly listeners = new Map<string, Set<EventHandler>>();

  constructor(
    private readonly transport: Transport,
    private readonly navigate: (url: string) => void = (url) => window.location.assign(url),
  ) {
    transport.onMessage = (text) => this.receive(text);
  }

  invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    const id = `${this.tag}-${this.nextId++}`;
    return new Promise<T>((resolve, reject) => {
      this.pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
      try {
        this.transport.send(JSON.stringify({ kind: "invoke", id, cmd: command, args }));
      } catch (e) {
        this.pending.delete(id);
        reject(e instanceof Error ? e : new Error(String(e)));
      }
    });
  }

  // Returns a function that removes the handler.
  listen<T = unknown>(event: string, handler: EventHandler<T>): () => void {
    let set = this.listeners.get(event);
    if (!set) {
      set = new Set();
      this.listeners.set(event, set);
    }
    set.add(handler as EventHandler);
    return () => set!.delete(handler as EventHandler);
  }

  // Fails every call still waiting (the channel went away).
  failPending(reason: string): void {
    for (const [, p] of this.pending) p.reject(new Error(reason));
    this.pending.clear();
  }

  private receive(text: string): void {
    let message: any;
    try {
      message = JSON.parse(text);
    } catch {
      return;
    }
    if (!message || typeof message !== "object") return;
    if (message.kind === "reply") {
      const p = this.pending.get(message.id);
      if (!p) return;
      this.pending.delete(message.id);
      if (message.ok) p.resolve(message.value);
      else p.reject(new Error(String(message.error)));
    } else if (message.kind === "event") {
      for (const handler of this.listeners.get(message.event) ?? []) {
        try {
          handler(message.payload);
        } catch (e) {
          console.error("Event handler failed:", e);
        }
      }
    } else if (message.kind === "navigate" && typeof message.url === "string") {
      this.navigate(message.url);
    }
  }
}

// The label of the window this page runs in.
export function windowLabel(): string {
  const injected = (window as any).__QX_WINDOW_LABEL__;
  if (typeof injected === "string") return injected;
  return window.location.pathname.endsWith("/splash.html") ? "splashscreen" : "main";
}

// The WebSocket transport of --serve. Messages sent before the socket opens
// are queued in order.
export function webSocketTransport(url: string): Transport & { socket: WebSocket } {
  const socket = new WebSocket(url);
  const queue: string[] = [];
  const transport = {
    socket,
    onMessage: null as ((text: string) => void) | null,
    send(text: string) {
      if (socket.readyState === WebSocket.OPEN) socket.send(text);
      else if (socket.readyState === WebSocket.CONNECTING) queue.push(text);
      else throw new Error("The command channel is closed.");
    },
  };
  socket.addEventListener("open", () => {
    for (const text of queue.splice(0)) socket.send(text);
  });
  socket.addEventListener("message", (e) => transport.onMessage?.(String(e.data)));
  return transport;
}

// The desktop transport: a script message handler out, window.__qx_receive in.
export function desktopTransport(): Transport | null {
  const handler = (window as any).webkit?.messageHandlers?.qx;
  if (!handler) return null;
  const transport: Transport = {
    onMessage: null,
    send: (text) => handler.postMessage(text),
  };
  const previous = (window as any).__qx_receive;
  (window as any).__qx_receive = (text: string) => {
    transport.onMessage?.(text);
    if (typeof previous === "function") previous(text);
  };
  return transport;
}

// One client per page, shared by the injected interface and the bundle.
let client: ShellClient | null = null;

export function shellClient(): ShellClient {
  client ??= (window as any).__qx_client__ ?? null;
  if (client) return client;
  const desktop = desktopTransport();
  if (desktop) {
    client = new ShellClient(desktop);
  } else {
    const scheme = window.location.protocol === "https:" ? "wss:" : "ws:";
    const ws = webSocketTransport(`${scheme}//${window.location.host}/ipc?window=${windowLabel()}`);
    client = new ShellClient(ws);
    ws.socket.addEventListener("close", () => client?.failPending("The command channel closed."));
  }
  (window as any).__qx_client__ = client;
  return client;
}

export function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return shellClient().invoke<T>(command, args);
}

export function listen<T = unknown>(event: string, handler: EventHandler<T>): () => void {
  return shellClient().listen<T>(event, handler);
}
