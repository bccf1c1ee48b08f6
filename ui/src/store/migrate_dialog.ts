// The Migrate dialog's state: the target and its form, the sign-ins (typed
// credentials and the Microsoft browser sign-in), the options and the run.
// It lives as long as the main window and follows engine-log while hidden.
import { executeCommand, failureText, replyError, type CommandRequest, type ShellApi } from "../engine";
import { IMAP_PRESETS, presetForHost, portForSecurity, type ImapPreset } from "../model/imap_presets";
import type { FolderNode } from "../model/types";
import type { AppSettings } from "./dialog_stores";
import { MigrationSettings, TARGET_IDS, defaultFields, type SaveEntry, type SettingsStorage, type TargetFields, type TargetId } from "./migration_settings";
import { FrameNotifier, RunLines, saveLogFile, systemTimezone } from "./run_lines";

export const TARGETS: ReadonlyArray<{ id: TargetId; label: string; icon: string; command: string }> = [
  { id: "office365", label: "Office 365", icon: "/office-365.svg", command: "export-o365" },
  { id: "exchange", label: "Exchange Server", icon: "/exchange.svg", command: "export-exchange" },
  { id: "gmail", label: "Gmail", icon: "/gmail.svg", command: "export-gmail" },
  { id: "hostinger", label: "Hostinger", icon: "/hostinger.svg", command: "export-hostinger" },
  { id: "zoho", label: "Zoho", icon: "/zohomail.svg", command: "export-zoho" },
  { id: "imap", label: "IMAP Server", icon: "/imap.svg", command: "export-imap" },
  { id: "thunderbird", label: "Thunderbird", icon: "/thunderbird.svg", command: "export-thunderbird" },
];
export const ZOHO_REGIONS = [".com", ".in", ".eu", ".com.au", ".com.cn", ".jp", ".sa", ".ca"] as const;
export const AUTHENTICATE_MS = 1500;
export const OAUTH_TIMEOUT_MS = 180_000;
export const OAUTH_TIMEOUT_TEXT = "OAuth timeout: browser login took too long. Please try again.";
export const OAUTH_SCOPES = "user.read mail.readwrite offline_access";
const PASSWORD_TARGETS: readonly TargetId[] = ["gmail", "exchange", "hostinger", "zoho", "imap"];

// A failure of the sign-in that the page itself found (its time-out, an
// answer that is not JSON): its text is shown as it is. A refused shell
// command shows the redirect-address hint instead.
class SignInFailure extends Error {}

export const targetInfo = (id: TargetId) => TARGETS.find((t) => t.id === id)!;

export interface MigrateOptions {
  destination: string;
  preserveFolderStructure: boolean;
  excludeDuplicates: boolean;
  removeEmptyFolders: boolean;
  incremental: boolean;
  specificFolders: boolean;
  chosenFolders: string[];
  dateRange: boolean;
  from: string;
  to: string;
}

export function defaultMigrateOptions(): MigrateOptions {
  return {
    destination: "Migrated_PST",
    preserveFolderStructure: true,
    excludeDuplicates: false,
    removeEmptyFolders: false,
    incremental: true,
    specificFolders: false,
    chosenFolders: [],
    dateRange: false,
    from: "",
    to: "",
  };
}

export interface ThunderbirdProfile {
  name: string;
  path: string;
}

export interface MigrateInputs {
  pstPath: string | null;
  isCorrupt: boolean;
  folders: FolderNode[];
}

// Which fields must hold text before Authenticate.
export function neededFilled(target: TargetId, f: TargetFields, password: string, profile: string | null): boolean {
  const filled = (s: string) => s.length > 0;
  switch (target) {
    case "gmail":
      return filled(f.email) && filled(password);
    case "office365":
      return filled(f.email) && filled(f.tenantId) && filled(f.clientId) && filled(f.clientSecret);
    case "exchange":
    case "hostinger":
      return filled(f.serverName) && filled(f.email) && filled(password);
    case "zoho":
      return filled(f.email) && filled(password);
    case "imap":
      return filled(f.serverName) && filled(f.serverPort) && filled(f.email) && filled(password);
    case "thunderbird":
      return profile !== null && profile !== "";
  }
}

// The fields a typed sign-in stores, in order.
export function manualSaveEntries(target: TargetId, f: TargetFields): SaveEntry[] {
  const entries: SaveEntry[] = [["email", f.email], ["authType", "manual"], ["isAuthenticated", "true"]];
  if (target === "office365") entries.push(["tenantId", f.tenantId], ["clientId", f.clientId], ["clientSecret", f.clientSecret]);
  if (target === "exchange") entries.push(["serverName", f.serverName], ["domain", f.domain]);
  if (target === "hostinger") entries.push(["serverName", f.serverName], ["serverPort", f.serverPort]);
  if (target === "imap") entries.push(["serverName", f.serverName], ["serverPort", f.serverPort], ["encryption", f.encryption]);
  if (target === "zoho") entries.push(["region", f.region]);
  return entries;
}

export function leadingPort(text: string): number | null {
  const m = /^\d+/.exec(text);
  return m ? Number.parseInt(m[0], 10) : null;
}

export interface RequestContext {
  target: TargetId;
  fields: TargetFields;
  password: string;
  profile: string | null;
  options: MigrateOptions;
  inputs: MigrateInputs;
  builtInClientId: string;
  zohoStem: string;
  timezone: string;
}

function serverFields(c: RequestContext) {
  const { target: t, fields: f } = c;
  return {
    ExchangeServerUrl: t === "exchange" ? f.serverName : null,
    TenantId: t === "office365" ? f.tenantId || "common" : null,
    ImapHost: t === "imap" ? f.serverName : t === "zoho" ? c.zohoStem + f.region : null,
    ImapPort: t === "imap" ? leadingPort(f.serverPort) : 993,
  };
}

export function migrationQuery(o: MigrateOptions, incremental: boolean, timezone: string) {
  return {
    excludeDuplicates: o.excludeDuplicates,
    emptyFolders: !o.removeEmptyFolders,
    preserveFolderStructure: o.preserveFolderStructure,
    specificFolders: o.specificFolders ? o.chosenFolders.slice() : [],
    startDate: o.dateRange ? o.from : null,
    endDate: o.dateRange ? o.to : null,
    incrementalBackup: incremental,
    timezone,
  };
}

// The engine request of a run. JSON nulls read as empty on the engine side.
export function migrationRequest(c: RequestContext, incremental: boolean): Record<string, unknown> {
  const { target: t, fields: f } = c;
  const manual = f.authType === "manual";
  const direct = !manual;
  const folder = c.options.destination.trim();
  return {
    Command: targetInfo(t).command,
    PstPath: c.inputs.pstPath,
    IsCorrupt: c.inputs.isCorrupt,
    AuthEmail: f.email,
    AuthPassword: t === "thunderbird" ? c.profile ?? "" : manual ? c.password : `oauth:${f.oauthToken}`,
    ExchangeServerUrl: serverFields(c).ExchangeServerUrl,
    ExchangeDomain: t === "exchange" ? f.domain : null,
    TenantId: serverFields(c).TenantId,
    ClientId: manual ? (t === "office365" ? f.clientId : "") : t === "office365" ? f.clientId || c.builtInClientId : null,
    ClientSecret: manual ? (t === "office365" ? f.clientSecret : "") : null,
    RefreshToken: direct && f.refreshToken ? f.refreshToken : null,
    ImapHost: serverFields(c).ImapHost,
    ImapPort: serverFields(c).ImapPort,
    Encryption: t === "imap" ? f.encryption : "SSL/TLS",
    FolderName: folder || null,
    Query: JSON.stringify(migrationQuery(c.options, incremental, c.timezone)),
  };
}

export function checkpointRequest(c: RequestContext): Record<string, unknown> {
  return {
    Command: "check-migration-checkpoint",
    ClientId: c.target,
    AuthEmail: c.fields.email,
    AuthPassword: c.target === "thunderbird" ? c.profile ?? "" : "",
    FolderName: c.options.destination.trim(),
    ...serverFields(c),
  };
}

// Base64url without padding.
export function base64url(bytes: Uint8Array): string {
  let text = "";
  for (const b of bytes) text += String.fromCharCode(b);
  return btoa(text).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

export async function pkcePair(): Promise<{ verifier: string; challenge: string }> {
  const verifier = base64url(crypto.getRandomValues(new Uint8Array(32)));
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(verifier));
  return { verifier, challenge: base64url(new Uint8Array(digest)) };
}

export function authorizeUrl(endpoint: string, clientId: string, redirect: string, challenge: string, state: string): string {
  const q = [
    `client_id=${encodeURIComponent(clientId)}`,
    "response_type=code",
    `redirect_uri=${encodeURIComponent(redirect)}`,
    "response_mode=query",
    `scope=${OAUTH_SCOPES.replace(/ /g, "%20")}`,
    `code_challenge=${challenge}`,
    "code_challenge_method=S256",
    `state=${state}`,
  ].join("&");
  return `${endpoint.replace(/\/+$/, "")}/common/oauth2/v2.0/authorize?${q}`;
}

export interface MigrateRunState {
  running: boolean;
  paused: boolean;
  prompt: boolean;
  outcome: string;
}

export class MigrateDialogStore {
  target: TargetId = "office365";
  fields: TargetFields = defaultFields();
  // Typed passwords, each kept with the target it was typed for (memory only).
  private readonly passwords = new Map<TargetId, string>();
  signInError = "";
  authenticating = false;
  browserSignIn: TargetId | null = null;
  preset: ImapPreset = presetForHost("");
  // A remembered typed sign-in came back without its password: the dialog
  // asks for it before a run.
  askPassword = false;
  // How long the browser step may take.
  oauthTimeoutMs = OAUTH_TIMEOUT_MS;
  profiles: ThunderbirdProfile[] = [];
  profile: string | null = null;
  profilesLoading = false;
  options = defaultMigrateOptions();
  run: MigrateRunState = { running: false, paused: false, prompt: false, outcome: "" };
  readonly lines = new RunLines();
  settings: AppSettings = {};
  readonly store: MigrationSettings;
  private readonly notifier = new FrameNotifier();
  private unlisten: (() => void) | null = null;
  private runSeq = 0;
  private pauseMark = false;
  private restoreSeq = 0;

  constructor(
    private readonly shell: ShellApi,
    private readonly inputs: () => MigrateInputs,
    storage: SettingsStorage | null,
    private readonly onBusy: (busy: boolean) => void = () => {},
    private readonly timezone: () => string = systemTimezone,
  ) {
    this.store = new MigrationSettings(shell, storage);
  }

  subscribe(fn: () => void): () => void {
    return this.notifier.subscribe(fn);
  }

  private changed(): void {
    this.notifier.now();
  }

  start(settings: Promise<AppSettings | null> | null = null): void {
    this.unlisten = this.shell.listen<unknown>("engine-log", (line) => {
      if (typeof line === "string" && this.lines.handle(line)) this.notifier.soon();
    });
    void settings?.then((s) => {
      if (s) this.settings = s;
      this.changed();
    });
    void this.selectTarget(this.target);
  }

  stop(): void {
    this.unlisten?.();
    this.unlisten = null;
    this.onBusy(false);
  }

  get password(): string {
    return this.passwords.get(this.target) ?? "";
  }

  setPassword(text: string): void {
    this.passwords.set(this.target, text);
    this.changed();
  }

  get builtInClientId(): string {
    return this.settings.clientId ?? "";
  }

  get oauthPort(): number {
    return this.settings.oauthPort ?? 14322;
  }

  get redirectUri(): string {
    return `http://127.0.0.1:${this.oauthPort}`;
  }

  setField<K extends keyof TargetFields>(key: K, value: TargetFields[K]): void {
    this.fields = { ...this.fields, [key]: value };
    if (key === "serverName" && this.target === "imap") this.preset = IMAP_PRESETS[0];  // typing makes it custom
    this.changed();
  }

  setOptions(patch: Partial<MigrateOptions>): void {
    this.options = { ...this.options, ...patch };
    this.changed();
  }

  toggleFolder(name: string): void {
    const chosen = this.options.chosenFolders;
    this.setOptions({ chosenFolders: chosen.includes(name) ? chosen.filter((n) => n !== name) : [...chosen, name] });
  }

  setSecurity(security: string): void {
    this.fields = { ...this.fields, encryption: security, serverPort: portForSecurity(security, this.fields.serverPort) };
    this.changed();
  }

  choosePreset(p: ImapPreset): void {
    this.preset = p;
    if (p.id !== "custom") {
      this.fields = { ...this.fields, serverName: p.host, serverPort: p.port, encryption: p.security || this.fields.encryption };
    }
    this.changed();
  }

  async selectTarget(target: TargetId): Promise<void> {
    const seq = ++this.restoreSeq;
    this.target = target;
    this.fields = this.store.restoreLocal(target);
    this.askPassword = this.needsPassword();
    if (target === "imap") this.preset = presetForHost(this.fields.serverName);
    this.changed();
    if (target === "thunderbird") void this.loadProfiles();
    const secrets = await this.store.restoreSecrets(target);
    if (seq !== this.restoreSeq) return;
    this.fields = { ...this.fields, ...secrets };
    this.changed();
  }

  async loadProfiles(): Promise<void> {
    this.profilesLoading = true;
    this.changed();
    try {
      let reply: any = await executeCommand(this.shell, { Command: "list-thunderbird-profiles" });
      if (typeof reply === "string") {
        try {
          reply = JSON.parse(reply);
        } catch {
          console.error("Failed to parse thunderbird profiles response");
          reply = null;
        }
      }
      const error = replyError(reply);
      if (error !== null) console.error("Engine returned error:", error);
      else if (reply && Array.isArray(reply.profiles)) {
        this.profiles = reply.profiles.filter((p: any) => p && typeof p.path === "string").map((p: any) => ({ name: String(p.name ?? ""), path: p.path }));
        if (this.profiles.length) this.profile = this.profiles[0].path;
      }
    } catch (e) {
      console.error("Failed to load Thunderbird profiles", failureText(e));
    }
    this.profilesLoading = false;
    this.changed();
  }

  setProfile(path: string): void {
    this.profile = path;
    this.changed();
  }

  canAuthenticate(): boolean {
    return !this.authenticating && this.browserSignIn === null && neededFilled(this.target, this.fields, this.password, this.profile);
  }

  // Typed credentials: nothing is contacted; the run logs in.
  authenticate(): Promise<void> {
    const target = this.target;
    this.fields = { ...this.fields, authType: "manual" };
    let typed = this.fields;
    this.authenticating = true;
    this.changed();
    return new Promise((resolve) => {
      setTimeout(async () => {
        this.authenticating = false;
        // The sign-in belongs to the target it was made for, even when the
        // user moved on meanwhile.
        if (this.target === target) {
          this.fields = { ...this.fields, isAuthenticated: true };
          typed = this.fields;
        }
        this.changed();
        await this.store.save(target, manualSaveEntries(target, typed));
        resolve();
      }, AUTHENTICATE_MS);
    });
  }

  async signOut(): Promise<void> {
    const target = this.target;
    this.fields = { ...this.fields, isAuthenticated: false, email: "", domain: "", oauthToken: "", refreshToken: "" };
    this.signInError = "";
    this.askPassword = false;
    this.changed();
    await this.store.forget(target);
  }

  // True when a remembered typed sign-in lacks the password the run needs.
  needsPassword(): boolean {
    return this.fields.isAuthenticated && this.fields.authType === "manual" && PASSWORD_TARGETS.includes(this.target) && this.password === "";
  }

  // ---- the Microsoft browser sign-in ----------------------------------------

  async signInWithMicrosoft(): Promise<void> {
    const target: TargetId = "office365";
    this.signInError = "";
    this.fields = { ...this.fields, authType: "direct" };
    this.browserSignIn = target;
    this.changed();
    const endpoint = (this.settings.identityEndpoint ?? "").replace(/\/+$/, "");
    const clientId = this.builtInClientId;
    const redirect = this.redirectUri;
    let opened = false;
    let verifier = "";
    let state = "";
    try {
      const pair = await pkcePair();
      verifier = pair.verifier;
      state = base64url(crypto.getRandomValues(new Uint8Array(16)));
      const url = authorizeUrl(endpoint, clientId, redirect, pair.challenge, state);
      await this.openInBrowser(url);
      opened = true;
    } catch (e) {
      console.error("Device code fetch error:", failureText(e));
    }
    if (opened) await this.finishBrowserSignIn(target, endpoint, clientId, redirect, verifier, state);
    this.browserSignIn = null;
    this.changed();
  }

  private async openInBrowser(url: string): Promise<void> {
    try {
      await this.shell.invoke("plugin:shell|open", { path: url });
    } catch {
      await this.shell.invoke("plugin:opener|open_url", { url });
    }
  }

  private async finishBrowserSignIn(target: TargetId, endpoint: string, clientId: string, redirect: string, verifier: string, state: string): Promise<void> {
    const here = () => this.target === target;
    try {
      let timer: ReturnType<typeof setTimeout> | null = null;
      const timeout = new Promise<never>((_, reject) => {
        timer = setTimeout(() => reject(new SignInFailure(OAUTH_TIMEOUT_TEXT)), this.oauthTimeoutMs);
      });
      const listener = this.shell.invoke<string>("start_oauth_server", { port: this.oauthPort, state, timeoutMs: this.oauthTimeoutMs });
      listener.catch(() => {});
      let code: string;
      try {
        code = await Promise.race([listener, timeout]);
      } finally {
        if (timer !== null) clearTimeout(timer);
      }
      const answer = await this.shell.invoke<string>("exchange_oauth_token", {
        url: `${endpoint}/common/oauth2/v2.0/token`,
        clientId,
        codeVerifier: verifier,
        code,
        redirectUri: redirect,
      });
      let tokens: any;
      try {
        tokens = typeof answer === "string" ? JSON.parse(answer) : answer;
      } catch {
        throw new SignInFailure("The sign-in service answered something that is not JSON.");
      }
      if (tokens && typeof tokens.access_token === "string" && tokens.access_token) {
        const saves: SaveEntry[] = [];
        let refresh = here() ? this.fields.refreshToken : "";
        if (typeof tokens.refresh_token === "string" && tokens.refresh_token) {
          refresh = tokens.refresh_token;
          saves.push(["refreshToken", refresh]);
        }
        saves.push(["tenantId", "common"], ["clientId", clientId]);
        let email = here() ? this.fields.email : this.store.restoreLocal(target).email;
        try {
          const profileText = await this.shell.invoke<string>("fetch_user_email", { provider: "office365", token: tokens.access_token });
          const profile = typeof profileText === "string" ? JSON.parse(profileText) : profileText;
          const address = profile?.userPrincipalName || profile?.mail;
          if (typeof address === "string" && address) {
            email = address;
            saves.push(["email", address]);
          }
        } catch (e) {
          console.error("Failed to fetch user info:", failureText(e));
        }
        saves.push(["email", email], ["oauthToken", tokens.access_token], ["isAuthenticated", "true"], ["authType", "direct"]);
        if (here()) {
          this.fields = { ...this.fields, oauthToken: tokens.access_token, refreshToken: refresh, tenantId: "common", clientId, email, isAuthenticated: true, authType: "direct" };
          this.signInError = "";
        }
        await this.store.save(target, saves);
      } else {
        const text = tokens?.error_description || tokens?.error || "Microsoft auth failed — no access token received.";
        // The answer itself may carry secrets: only its error fields are logged.
        console.error("No access token in response", tokens?.error ?? "");
        if (here()) this.signInError = String(text);
      }
    } catch (e) {
      const message = e instanceof SignInFailure ? e.message : "";
      const text = message || `Microsoft OAuth failed. Ensure ${redirect} is added as redirect URI in Azure App Registration.`;
      console.error("OAuth loopback server failed", failureText(e));
      if (here()) this.signInError = text;
    }
  }

  // ---- runs -------------------------------------------------------------------

  private context(): RequestContext {
    return {
      target: this.target,
      fields: this.fields,
      password: this.password,
      profile: this.profile,
      options: this.options,
      inputs: this.inputs(),
      builtInClientId: this.builtInClientId,
      zohoStem: this.settings.zohoImapStem ?? "imap.zoho",
      timezone: this.timezone(),
    };
  }

  private setRun(patch: Partial<MigrateRunState>): void {
    const was = this.run.running;
    this.run = { ...this.run, ...patch };
    if (this.run.running !== was) this.onBusy(this.run.running);
    this.changed();
  }

  async startMigration(): Promise<void> {
    const c = this.context();
    if (this.options.incremental && c.inputs.pstPath) {
      try {
        const reply: any = await executeCommand(this.shell, checkpointRequest(c) as unknown as CommandRequest);
        if (reply && reply.exists === true) {
          this.setRun({ prompt: true });
          return;
        }
      } catch (e) {
        console.error("Failed to check history file", failureText(e));
      }
    }
    await this.startRun({});
  }

  async startRun(flags: { resume?: boolean; fresh?: boolean }): Promise<void> {
    const { resume = false, fresh = false } = flags;
    const seq = ++this.runSeq;
    this.pauseMark = false;
    if (!resume) {
      this.lines.log.clear();
      this.lines.forgetProgress();
    }
    this.lines.status = "Initializing Migration...";
    this.setRun({ prompt: false, paused: false, running: true, outcome: "" });
    const incremental = resume ? true : fresh ? false : this.options.incremental;
    const request = migrationRequest(this.context(), incremental);
    try {
      await this.shell.invoke("cancel_command");
    } catch {
      // nothing was running
    }
    try {
      const reply = await this.shell.invoke("execute_command", { request });
      if (seq !== this.runSeq || this.pauseMark) return;
      const error = replyError(reply);
      this.setRun({ running: false, outcome: error !== null ? `Migration Error: ${error}` : "Migration Completed Successfully" });
    } catch (e) {
      const text = failureText(e);
      if (text.includes("terminated")) console.log("Migration paused/stopped");
      else console.error("Migration failed", text);
      if (seq !== this.runSeq || this.pauseMark) return;
      this.setRun({ running: false });
    }
  }

  async pause(): Promise<void> {
    this.pauseMark = true;
    this.lines.status = "Migration Paused.";
    this.setRun({ paused: true });
    try {
      await this.shell.invoke("cancel_command");
    } catch (e) {
      console.error("Failed to pause", failureText(e));
    }
  }

  async stopRun(): Promise<void> {
    this.pauseMark = false;
    this.runSeq++;
    this.lines.status = "";
    this.lines.forgetProgress();
    this.setRun({ paused: false, running: false });
    try {
      await this.shell.invoke("cancel_command");
    } catch (e) {
      console.error("Failed to stop", failureText(e));
    }
  }

  saveLog(): Promise<void> {
    return saveLogFile(this.shell, "Migration_Log_", this.lines.text());
  }
}

export { TARGET_IDS };
