import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { IMAP_PRESETS, presetForHost, searchPresets } from "../model/imap_presets";
import { FakeShell, MemoryStorage, settle } from "../testing/fake_shell";
import { MigrateDialogStore, OAUTH_TIMEOUT_TEXT, base64url, authorizeUrl, migrationRequest, type RequestContext, defaultMigrateOptions } from "./migrate_dialog";
import { defaultFields, type TargetId } from "./migration_settings";

let shell: FakeShell;
let storage: MemoryStorage;
let secrets: Map<string, string>;
let store: MigrateDialogStore;
let pst: string | null;

function answerShell() {
  shell.auto = (c) => {
    if (c.command === "plugin:secrets|get") return secrets.get(c.args.key) ?? null;
    if (c.command === "plugin:secrets|set") return secrets.set(c.args.key, c.args.value), null;
    if (c.command === "plugin:secrets|delete") return secrets.delete(c.args.key), null;
    if (c.command === "cancel_command") return null;
    return undefined;
  };
}

function newStore() {
  store = new MigrateDialogStore(shell, () => ({ pstPath: pst, isCorrupt: false, folders: [] }), storage, () => {}, () => "UTC");
  store.start(Promise.resolve({ identityEndpoint: "https://id.test", clientId: "built-in-id", zohoImapStem: "imap.zoho", oauthPort: 14322 }));
}

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
  shell = new FakeShell();
  storage = new MemoryStorage();
  secrets = new Map();
  pst = "/data/a.pst";
  answerShell();
  newStore();
  await settle();
});
afterEach(() => {
  store.stop();
  vi.useRealTimers();
});

async function typedSignIn(target: TargetId, patch: Record<string, string>, password = "pw") {
  await store.selectTarget(target);
  for (const [k, v] of Object.entries(patch)) store.setField(k as any, v);
  store.setPassword(password);
  expect(store.canAuthenticate()).toBe(true);
  const done = store.authenticate();
  expect(store.fields.isAuthenticated).toBe(false);
  await vi.advanceTimersByTimeAsync(1500);
  await done;
  expect(store.fields.isAuthenticated).toBe(true);
}

describe("remembered targets", () => {
  it("restores defaults, stores a typed sign-in, keeps secrets out of local storage and forgets one target", async () => {
    expect(store.fields).toEqual(defaultFields());
    expect(store.canAuthenticate()).toBe(false);
    await typedSignIn("office365", { email: "a@b.c", tenantId: "t-1", clientId: "c-1", clientSecret: "s3cret" }, "");
    await typedSignIn("imap", { serverName: "IMAP.GMX.NET", serverPort: "143", encryption: "STARTTLS", email: "u@gmx.net" });
    expect(Object.fromEntries(storage.data)).toEqual({
      auth_office365_email: "a@b.c", auth_office365_authType: "manual", auth_office365_isAuthenticated: "true",
      auth_office365_tenantId: "t-1", auth_office365_clientId: "c-1",
      auth_imap_email: "u@gmx.net", auth_imap_authType: "manual", auth_imap_isAuthenticated: "true",
      auth_imap_serverName: "IMAP.GMX.NET", auth_imap_serverPort: "143", auth_imap_encryption: "STARTTLS",
    });
    expect([...secrets]).toEqual([["auth_office365_clientSecret", "s3cret"]]);

    // A restart restores both, the imap preset from the host in any case.
    store.stop();
    newStore();
    await settle();
    expect(store.fields).toMatchObject({ email: "a@b.c", clientSecret: "s3cret", isAuthenticated: true, authType: "manual" });
    await store.selectTarget("imap");
    expect(store.preset.name).toBe("GMX Mail (Germany)");

    await store.selectTarget("office365");
    await store.signOut();
    expect(store.fields).toMatchObject({ isAuthenticated: false, email: "", tenantId: "t-1", clientId: "c-1" });
    expect([...storage.data.keys()].filter((k) => k.startsWith("auth_office365"))).toEqual([]);
    expect(secrets.size).toBe(0);
    expect(storage.data.get("auth_imap_isAuthenticated")).toBe("true");
  });

  it("keeps a typed password with its own target, and asks again after a restart", async () => {
    await typedSignIn("gmail", { email: "g@gmail.com" }, "gmail-pw");
    await store.selectTarget("zoho");
    expect(store.password).toBe("");
    await store.selectTarget("gmail");
    expect(store.password).toBe("gmail-pw");
    expect(store.needsPassword()).toBe(false);
    store.stop();
    newStore();
    await store.selectTarget("gmail");
    expect(store.fields.isAuthenticated).toBe(true);
    expect(store.needsPassword()).toBe(true);
  });
});

describe("run requests", () => {
  const ctx = (target: TargetId, fields: Record<string, unknown>, extra: Partial<RequestContext> = {}): RequestContext => ({
    target, fields: { ...defaultFields(), ...fields }, password: "pw", profile: "/home/u/.thunderbird/x.default",
    options: defaultMigrateOptions(), inputs: { pstPath: "/a.pst", isCorrupt: true, folders: [] },
    builtInClientId: "built-in", zohoStem: "imap.zoho", timezone: "UTC", ...extra,
  });
  it("fills every field as each target needs", () => {
    const cases: Array<[RequestContext, Record<string, unknown>]> = [
      [ctx("imap", { authType: "manual", serverName: "mail.x", serverPort: "143abc", encryption: "STARTTLS", email: "u" }),
        { Command: "export-imap", AuthPassword: "pw", ImapHost: "mail.x", ImapPort: 143, Encryption: "STARTTLS", TenantId: null, ClientId: "", ClientSecret: "", RefreshToken: null, ExchangeServerUrl: null }],
      [ctx("imap", { authType: "manual", serverPort: "abc" }), { ImapPort: null }],
      [ctx("zoho", { authType: "manual", region: ".eu" }), { Command: "export-zoho", ImapHost: "imap.zoho.eu", ImapPort: 993, Encryption: "SSL/TLS" }],
      [ctx("office365", { authType: "direct", oauthToken: "tok", refreshToken: "ref" }),
        { Command: "export-o365", AuthPassword: "oauth:tok", TenantId: "common", ClientId: "built-in", ClientSecret: null, RefreshToken: "ref", ImapHost: null }],
      [ctx("office365", { authType: "manual", tenantId: "t", clientId: "c", clientSecret: "s" }), { AuthPassword: "pw", TenantId: "t", ClientId: "c", ClientSecret: "s", RefreshToken: null }],
      [ctx("exchange", { authType: "manual", serverName: "https://ex/ews/exchange.asmx", domain: "CORP" }), { Command: "export-exchange", ExchangeServerUrl: "https://ex/ews/exchange.asmx", ExchangeDomain: "CORP", TenantId: null }],
      [ctx("thunderbird", { authType: "manual" }), { Command: "export-thunderbird", AuthPassword: "/home/u/.thunderbird/x.default" }],
      [ctx("gmail", { authType: "manual" }, { options: { ...defaultMigrateOptions(), destination: "   " } }), { Command: "export-gmail", FolderName: null, PstPath: "/a.pst", IsCorrupt: true }],
    ];
    for (const [c, expected] of cases) expect(migrationRequest(c, true), `${c.target}`).toMatchObject(expected);
    const q = JSON.parse(String(migrationRequest(ctx("gmail", {}, { options: { ...defaultMigrateOptions(), specificFolders: true, dateRange: true, to: "2024-01-01" } }), false).Query));
    expect(q).toEqual({ excludeDuplicates: false, emptyFolders: true, preserveFolderStructure: true, specificFolders: [], startDate: "", endDate: "2024-01-01", incrementalBackup: false, timezone: "UTC" });
    expect(Object.keys(migrationRequest(ctx("gmail", {}), true))).not.toContain("pstPaths");
  });
});

describe("a migration run", () => {
  beforeEach(async () => {
    await typedSignIn("imap", { serverName: "127.0.0.1", serverPort: "10993", email: "u" });
    shell.calls = [];
  });

  it("asks about a checkpoint, resumes keeping the log, starts fresh emptying it", async () => {
    const auto = shell.auto!;
    shell.auto = (c) => (c.request.Command === "check-migration-checkpoint" ? { exists: true, path: "/tmp/x" } : auto(c));
    shell.engine("STATUS: earlier");
    await store.startMigration();
    expect(shell.last("check-migration-checkpoint").request).toMatchObject({ ClientId: "imap", AuthEmail: "u", AuthPassword: "", FolderName: "Migrated_PST", ImapHost: "127.0.0.1", ImapPort: 10993 });
    expect(store.run.prompt).toBe(true);
    expect(shell.engineCalls("export-imap")).toHaveLength(0);

    const resumed = store.startRun({ resume: true });
    await settle();
    expect(store.lines.log.lines()).toEqual(["STATUS: earlier"]);
    expect(JSON.parse(shell.last("export-imap").request.Query).incrementalBackup).toBe(true);
    expect(shell.calls.findIndex((c) => c.command === "cancel_command")).toBeLessThan(shell.calls.findIndex((c) => c.request.Command === "export-imap"));
    shell.last("export-imap").resolve({ success: true });
    await resumed;
    expect(store.run).toMatchObject({ running: false, outcome: "Migration Completed Successfully" });

    const fresh = store.startRun({ fresh: true });
    await settle();
    expect(store.lines.log.length).toBe(0);
    expect(JSON.parse(shell.last("export-imap").request.Query).incrementalBackup).toBe(false);
    shell.last("export-imap").resolve({ error: "LOGIN failed" });
    await fresh;
    expect(store.run.outcome).toBe("Migration Error: LOGIN failed");
  });

  it("sends no checkpoint check with the incremental box off; pause, resume and stop", async () => {
    store.setOptions({ incremental: false });
    const first = store.startMigration();
    await settle();
    expect(shell.engineCalls("check-migration-checkpoint")).toHaveLength(0);
    expect(JSON.parse(shell.last("export-imap").request.Query).incrementalBackup).toBe(false);
    shell.engine("PROGRESS:50|5|10");
    await store.pause();
    shell.last("export-imap").resolve({ error: "cancelled" });
    await first;
    expect(store.run).toMatchObject({ running: true, paused: true });
    expect(store.lines.percent).toBe(50);

    const second = store.startRun({ resume: true });
    await settle();
    expect(JSON.parse(shell.last("export-imap").request.Query).incrementalBackup).toBe(true);
    expect(store.lines.percent).toBe(50);
    await store.stopRun();
    expect(store.run).toMatchObject({ running: false, paused: false });
    shell.last("export-imap").resolve({ success: true });
    await second;
    expect(store.run.outcome).toBe("");
  });
});

describe("the Microsoft browser sign-in", () => {
  async function signIn(tokenAnswer: unknown, profile: unknown = { userPrincipalName: "me@contoso.test" }) {
    await store.selectTarget("office365");
    const auto = shell.auto!;
    shell.auto = (c) => {
      if (c.command === "plugin:shell|open") return null;
      if (c.command === "exchange_oauth_token") return JSON.stringify(tokenAnswer);
      if (c.command === "fetch_user_email") return JSON.stringify(profile);
      return auto(c);
    };
    const done = store.signInWithMicrosoft();
    await shell.callOf("start_oauth_server");
    return { done };
  }
  const call = (name: string) => shell.calls.find((c) => c.command === name)!;

  it("sends a PKCE challenge and state, trades the code and keeps the tokens only in the protected store", async () => {
    const { done } = await signIn({ access_token: "AT", refresh_token: "RT" });
    const url = new URL(call("plugin:shell|open").args.path);
    expect(url.origin + url.pathname).toBe("https://id.test/common/oauth2/v2.0/authorize");
    expect(url.search).toContain("&redirect_uri=http%3A%2F%2F127.0.0.1%3A14322&");
    expect(url.search).toContain("&scope=user.read%20mail.readwrite%20offline_access&");
    const listen = call("start_oauth_server");
    expect(listen.args).toEqual({ port: 14322, state: url.searchParams.get("state"), timeoutMs: 180000 });
    expect(store.canAuthenticate()).toBe(false);
    listen.resolve("co+de/=");
    await done;
    await settle();
    const exchange = call("exchange_oauth_token").args;
    expect(exchange).toMatchObject({ url: "https://id.test/common/oauth2/v2.0/token", clientId: "built-in-id", code: "co+de/=", redirectUri: "http://127.0.0.1:14322" });
    const s256 = base64url(new Uint8Array(await crypto.subtle.digest("SHA-256", new TextEncoder().encode(exchange.codeVerifier))));
    expect(url.searchParams.get("code_challenge")).toBe(s256);
    expect(exchange.codeVerifier).toMatch(/^[A-Za-z0-9_-]{43}$/);
    expect(store.fields).toMatchObject({ isAuthenticated: true, authType: "direct", email: "me@contoso.test", tenantId: "common", clientId: "built-in-id" });
    expect(Object.fromEntries(secrets)).toEqual({ auth_office365_refreshToken: "RT", auth_office365_oauthToken: "AT" });
    expect([...storage.data.values()].join()).not.toMatch(/AT|RT/);
    expect(migrationRequest({ ...(store as any).context() }, true)).toMatchObject({ AuthPassword: "oauth:AT", RefreshToken: "RT", ClientId: "built-in-id" });

    // Without a refresh token in the next answer the stored one stays.
    shell.calls = [];
    const { done: again } = await signIn({ access_token: "AT2" }, { nothing: true });
    call("start_oauth_server").resolve("c2");
    await again;
    expect(secrets.get("auth_office365_refreshToken")).toBe("RT");
    expect(secrets.get("auth_office365_oauthToken")).toBe("AT2");
  });

  it("shows the provider's refusal, the time-out, and the fallback when the listener is refused", async () => {
    let { done } = await signIn({ error: "invalid_grant", error_description: "AADSTS70008: expired" });
    call("start_oauth_server").resolve("c");
    await done;
    expect(store.signInError).toBe("AADSTS70008: expired");
    expect(store.fields.isAuthenticated).toBe(false);

    shell.calls = [];
    ({ done } = await signIn({}));
    await vi.advanceTimersByTimeAsync(180_000);
    await done;
    expect(store.signInError).toBe(OAUTH_TIMEOUT_TEXT);
    expect(store.browserSignIn).toBeNull();

    shell.calls = [];
    ({ done } = await signIn({}));
    call("start_oauth_server").reject(new Error("Address already in use"));
    await done;
    expect(store.signInError).toBe("Microsoft OAuth failed. Ensure http://127.0.0.1:14322 is added as redirect URI in Azure App Registration.");

    // An answer that is not JSON says so.
    shell.calls = [];
    const auto = shell.auto!;
    shell.auto = (c) => (c.command === "exchange_oauth_token" ? "<html>proxy error</html>" : auto(c));
    ({ done } = await signIn({}));
    shell.auto = (c) => (c.command === "exchange_oauth_token" ? "<html>proxy error</html>" : auto(c));
    call("start_oauth_server").resolve("c");
    await done;
    expect(store.signInError).toBe("The sign-in service answered something that is not JSON.");
    expect(store.fields.authType).toBe("direct");
  });
});

describe("IMAP presets", () => {
  it("searches by every column and maps hosts and security to ports", () => {
    expect(IMAP_PRESETS).toHaveLength(66);
    expect(searchPresets("1143").map((p) => p.name)).toEqual(["Proton Mail (Bridge)"]);
    expect(searchPresets("germany").map((p) => p.region)).toEqual(["Germany", "Germany", "Germany", "Germany"]);
    expect(presetForHost("IMAP.Mail.Yahoo.com").name).toBe("Yahoo Mail");
    expect(presetForHost("nowhere.test").id).toBe("custom");
    store.setField("serverPort", "993");
    const ports: string[] = [];
    for (const s of ["STARTTLS", "SSL/TLS", "Auto", "None", "SSL/TLS"]) {
      store.setSecurity(s);
      ports.push(store.fields.serverPort);
    }
    expect(ports).toEqual(["143", "993", "993", "143", "993"]);
    store.setField("serverPort", "995");
    store.setSecurity("STARTTLS");
    expect(store.fields.serverPort).toBe("995");
  });
});
