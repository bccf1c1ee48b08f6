// Engine requests of the page: one CommandRequest through execute_command.
// Keys are written in PascalCase; undefined values are left out and take the
// engine's defaults. A reply object with an `error` key is a failure, and so
// is a rejected call (the command channel itself failing).

export interface CommandRequest {
  Id?: string;
  Command: string;
  PstPath?: string;
  IsCorrupt?: boolean;
  ScanMode?: string;
  FolderName?: string;
  EntryId?: string;
  IsRead?: boolean;
  AttachmentIndex?: number;
  Skip?: number;
  Take?: number;
  SavePath?: string;
  Query?: string;
}

export interface ShellApi {
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  listen<T = unknown>(event: string, handler: (payload: T) => void): () => void;
}

export function cleanRequest(request: CommandRequest): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(request)) if (v !== undefined) out[k] = v;
  return out;
}

export function executeCommand<T = any>(shell: ShellApi, request: CommandRequest): Promise<T> {
  return shell.invoke<T>("execute_command", { request: cleanRequest(request) });
}

// The error text of a reply, or null when it is not a failure.
export function replyError(reply: unknown): string | null {
  if (reply && typeof reply === "object" && !Array.isArray(reply) && "error" in reply) {
    const e = (reply as any).error;
    return typeof e === "string" ? e : String(e);
  }
  return null;
}

export function failureText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}
