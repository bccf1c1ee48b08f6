// The Migrate dialog ("Migrate to Email Client"): the target, its sign-in,
// the options and the run. Its state lives in MigrateDialogStore, so hiding
// the dialog loses nothing and a run goes on meanwhile.
import { useEffect, useReducer, useRef, useState } from "preact/hooks";
import { IMAP_PRESETS, SECURITY_CHOICES, searchPresets } from "../model/imap_presets";
import { folderNames } from "../store/export_dialog";
import type { MainState, MainWindow } from "../store/main_window";
import { TARGETS, ZOHO_REGIONS, targetInfo, type MigrateDialogStore } from "../store/migrate_dialog";
import type { TargetFields } from "../store/migration_settings";
import { Dialog } from "./dialog";
import { Check, DateRangeFields, Dropdown, DropdownItem, IncompleteRow, LogAndClose, ProgressBox, RunButtons, TickList } from "./run_parts";

type ListName = "target" | "region" | "preset" | "folders" | null;

function Spinner() {
  return <span class="spinner inline-spinner" aria-hidden="true" />;
}

export function MigrateDialog({ state, win, store }: { state: MainState; win: MainWindow; store: MigrateDialogStore }) {
  const [, redraw] = useReducer((n: number, _: number) => n + 1, 0);
  useEffect(() => store.subscribe(() => redraw(0)), [store]);
  const [list, setList] = useState<ListName>(null);
  const [search, setSearch] = useState("");
  const searchBox = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (list === "preset") searchBox.current?.focus();
  }, [list]);
  if (!state.dialogs.migrate) return null;

  const f = store.fields;
  const t = store.target;
  const info = targetInfo(t);
  const run = store.run;
  const signedIn = f.isAuthenticated;
  const opener = (name: ListName) => (open: boolean) => {
    if (open && name === "preset") setSearch("");
    setList(open ? name : null);
  };
  const text = (key: keyof TargetFields, placeholder: string, type = "text", extra: Record<string, unknown> = {}) => (
    <input
      class="field migrate-field"
      type={type}
      placeholder={placeholder}
      aria-label={placeholder}
      value={String(f[key])}
      onInput={(e) => store.setField(key, (e.target as HTMLInputElement).value as never)}
      {...extra}
    />
  );
  const password = (placeholder: string) => (
    <input class="field migrate-field" type="password" placeholder={placeholder} aria-label={placeholder} value={store.password} onInput={(e) => store.setPassword((e.target as HTMLInputElement).value)} />
  );
  const close = () => win.closeDialog("migrate");
  const record = win.active;
  const names = folderNames(record?.folders ?? []);

  const form = () => {
    switch (t) {
      case "gmail":
        return [text("email", "Gmail Address", "email"), password("App Password")];
      case "office365":
        return [
          <button key="ms" class="btn btn-microsoft" disabled={store.browserSignIn !== null || store.authenticating} onClick={() => void store.signInWithMicrosoft()}>
            {store.browserSignIn ? (
              <>
                <Spinner /> Waiting for browser...
              </>
            ) : (
              <>
                <img src="/microsoft.svg" alt="" /> Sign in with Microsoft
              </>
            )}
          </button>,
          store.signInError ? (
            <div key="err" class="signin-error">
              ⚠️ {store.signInError}
            </div>
          ) : null,
          <div key="or" class="or-divider">
            <span>OR</span>
          </div>,
          text("email", "Email ID", "email"),
          text("tenantId", "Tenant ID"),
          text("clientId", "Client ID"),
          text("clientSecret", "Client Secret", "password"),
        ];
      case "exchange":
        return [
          text("serverName", "Exchange Server / EWS URL (e.g., https://mail.example.com/ews/exchange.asmx)"),
          <div key="hint" class="field-hint">
            Enter Exchange EWS URL, Webmail URL, or Server Hostname
          </div>,
          <div key="row" class="field-row">
            {text("email", "Email Address or Username")}
            <span class="field-third">{text("domain", "Domain (Optional)")}</span>
          </div>,
          password("Mailbox Password"),
        ];
      case "hostinger":
        return [text("serverName", "Server Name (e.g., imap.hostinger.com)"), text("email", "Mail Address", "email"), password("Password")];
      case "zoho":
        return [
          <div key="region" class="field-row labelled">
            <span class="run-label">Region:</span>
            <Dropdown ariaLabel="Region" open={list === "region"} onOpen={opener("region")} maxHeight={150} class="region-list" label={f.region}>
              {ZOHO_REGIONS.map((r) => (
                <DropdownItem key={r} chosen={r === f.region} onPick={() => (store.setField("region", r), setList(null))}>
                  {r}
                </DropdownItem>
              ))}
            </Dropdown>
          </div>,
          text("email", "Email Address", "email"),
          password("Password"),
        ];
      case "imap": {
        const p = store.preset;
        const rows = searchPresets(search);
        return [
          <div key="preset" class="labelled">
            <span class="run-label">Select Server:</span>
            <Dropdown
              ariaLabel="Select Server"
              open={list === "preset"}
              onOpen={opener("preset")}
              maxHeight={290}
              class="preset-picker"
              label={p.id === "custom" ? p.name : `${p.name} (${p.host} : ${f.serverPort})`}
            >
              <input ref={searchBox} class="field preset-search" placeholder="Search server by name, host, region, port, or security..." value={search} onInput={(e) => setSearch((e.target as HTMLInputElement).value)} />
              <div class="preset-table-wrap">
                <table class="table preset-table">
                  <thead>
                    <tr>
                      <th>Provider</th>
                      <th>Region</th>
                      <th>IMAP Host</th>
                      <th>Port</th>
                      <th>Security</th>
                    </tr>
                  </thead>
                  <tbody>
                    {rows.length === 0 ? (
                      <tr>
                        <td colSpan={5} class="preset-none">
                          No servers found matching "{search}"
                        </td>
                      </tr>
                    ) : (
                      rows.map((r) => (
                        <tr key={r.id} class={r.id === p.id ? "is-chosen" : ""} onClick={() => (store.choosePreset(r), setList(null))}>
                          <td>
                            {r.id === p.id ? "✓ " : ""}
                            {r.name}
                          </td>
                          <td>{r.region}</td>
                          <td>{r.host || "(Custom / Manual)"}</td>
                          <td>{r.port}</td>
                          <td class={r.security === "STARTTLS" ? "sec-starttls" : "sec-ssl"}>{r.security}</td>
                        </tr>
                      ))
                    )}
                  </tbody>
                </table>
              </div>
            </Dropdown>
          </div>,
          <div key="server" class="field-row">
            {text("serverName", `IMAP Server (e.g. ${IMAP_PRESETS[1].host})`)}
            <input class="field port-field" aria-label="Port" placeholder="Port" value={f.serverPort} onInput={(e) => store.setField("serverPort", (e.target as HTMLInputElement).value)} />
            <select class="field security-field" aria-label="Security" value={f.encryption} onChange={(e) => store.setSecurity((e.target as HTMLSelectElement).value)}>
              {SECURITY_CHOICES.map((s) => (
                <option key={s} value={s}>
                  {s}
                </option>
              ))}
            </select>
          </div>,
          text("email", "Email Address", "email"),
          password("Password"),
        ];
      }
      case "thunderbird":
        if (store.profilesLoading)
          return [
            <div key="l" class="profiles-loading">
              <Spinner /> Loading Thunderbird profiles...
            </div>,
          ];
        if (!store.profiles.length)
          return [
            <div key="none" class="text-error">
              No Thunderbird profiles found on this system.
            </div>,
          ];
        return [
          <label key="p" class="labelled">
            <span class="run-label">Select Profile:</span>
            <select class="field migrate-field" aria-label="Select Profile" value={store.profile ?? ""} onChange={(e) => store.setProfile((e.target as HTMLSelectElement).value)}>
              {store.profiles.map((p) => (
                <option key={p.path} value={p.path}>
                  {p.name} ({p.path})
                </option>
              ))}
            </select>
          </label>,
        ];
    }
  };

  const who = t === "thunderbird" ? store.profile || info.label : f.email || info.label;
  const memoryOnly = store.settings.secretStore === "memory" || store.store.secretsRefused;

  const footer = (
    <div class="run-footer">
      {run.running ? <ProgressBox lines={store.lines} idle="Processing Migration..." /> : null}
      {!run.running && run.outcome ? <div class={`run-outcome ${run.outcome.startsWith("Migration Error") ? "text-error" : "text-success"}`}>{run.outcome}</div> : null}
      {signedIn && run.prompt && !run.running ? (
        <IncompleteRow
          text="Incomplete migration detected!"
          textClass="amber"
          resumeLabel="Resume Migration"
          onResume={() => void store.startRun({ resume: true })}
          onFresh={() => void store.startRun({ fresh: true })}
        />
      ) : null}
      <div class="dialog-footer-right">
        <LogAndClose hasLog={store.lines.log.length > 0} running={run.running} paused={run.paused} onSaveLog={() => void store.saveLog()} onClose={close} />
        {!signedIn ? (
          <button class="btn btn-primary" disabled={!store.canAuthenticate()} onClick={() => void store.authenticate()}>
            {store.authenticating ? (
              <>
                <Spinner /> Authenticating...
              </>
            ) : (
              "Authenticate"
            )}
          </button>
        ) : run.paused || run.running ? (
          <RunButtons
            paused={run.paused}
            onPause={() => void store.pause()}
            onStop={() => void store.stopRun()}
            onResume={() => void store.startRun({ resume: true })}
          />
        ) : !run.prompt ? (
          <button class="btn btn-primary" disabled={!record || store.needsPassword()} onClick={() => void store.startMigration()}>
            Start Migration
          </button>
        ) : null}
      </div>
    </div>
  );

  return (
    <Dialog icon="/migrate.svg" title="Migrate to Email Client" width={550} maxHeight="min(550px, 96vh)" onClose={close} footer={footer} class="migrate-dialog run-dialog">
      <div class="run-section">
        <div class="run-label">Target Client</div>
        <Dropdown
          ariaLabel="Target Client"
          open={list === "target"}
          onOpen={opener("target")}
          maxHeight={200}
          label={
            <>
              <img src={info.icon} alt="" class="format-icon" /> {info.label}
            </>
          }
        >
          {TARGETS.map((x) => (
            <DropdownItem key={x.id} chosen={x.id === t} onPick={() => (void store.selectTarget(x.id), setList(null))}>
              <img src={x.icon} alt="" class="format-icon" /> {x.label}
            </DropdownItem>
          ))}
        </Dropdown>
      </div>
      <div class="run-section">
        <div class="run-label">Authentication</div>
        {signedIn ? (
          <>
            <div class="signed-in-row">
              <span class="green-dot" />
              <span class="signed-in-text" title={who}>
                Authenticated as {who}
              </span>
              <button class="btn btn-secondary" onClick={() => void store.signOut()}>
                Sign Out
              </button>
            </div>
            {store.askPassword ? (
              <div class="password-again">{password("Password (not stored; needed for this run)")}</div>
            ) : null}
          </>
        ) : (
          <div class="migrate-form">{form()}</div>
        )}
        {memoryOnly ? <div class="field-hint memory-note">No keyring is available: sign-in secrets are kept only until the application closes.</div> : null}
      </div>
      {signedIn ? (
        <div class="run-section">
          <div class="section-label section-heading">
            <img src="/ui/settings.svg" alt="" /> Advanced Options
          </div>
          <input
            class="field migrate-field"
            aria-label="Destination Folder Name"
            placeholder="e.g. Migrated_PST"
            value={store.options.destination}
            onInput={(e) => store.setOptions({ destination: (e.target as HTMLInputElement).value })}
          />
          <div class="check-grid migrate-grid">
            <Check label="Preserve folder structure" checked={store.options.preserveFolderStructure} onChange={(v) => store.setOptions({ preserveFolderStructure: v })} />
            <Check label="Remove duplicates" checked={store.options.excludeDuplicates} onChange={(v) => store.setOptions({ excludeDuplicates: v })} />
            <Check label="Remove empty folders" checked={store.options.removeEmptyFolders} onChange={(v) => store.setOptions({ removeEmptyFolders: v })} />
            <span />
            <Check
              label="Incremental Backup (Resume Supported)"
              title="Uses Delta Migration to skip previously migrated items"
              checked={store.options.incremental}
              onChange={(v) => store.setOptions({ incremental: v })}
            />
            <div class="check-with-list">
              <Check label="Migrate specific folders" checked={store.options.specificFolders} onChange={(v) => store.setOptions({ specificFolders: v })} />
              {store.options.specificFolders ? (
                <Dropdown
                  ariaLabel="Folders to migrate"
                  open={list === "folders"}
                  onOpen={opener("folders")}
                  maxHeight={170}
                  up
                  class="folder-chooser"
                  label={store.options.chosenFolders.length === 0 ? "Select..." : store.options.chosenFolders.length === 1 ? store.options.chosenFolders[0] : `${store.options.chosenFolders.length} selected`}
                >
                  <TickList names={names} chosen={store.options.chosenFolders} onToggle={(n) => store.toggleFolder(n)} maxHeight={160} />
                </Dropdown>
              ) : null}
            </div>
          </div>
          <div class="run-inline date-row">
            <img src="/folders/calendar.svg" alt="" class="row-icon" />
            <Check label="Filter by Date Range" checked={store.options.dateRange} onChange={(v) => store.setOptions({ dateRange: v })} />
            {store.options.dateRange ? <DateRangeFields from={store.options.from} to={store.options.to} onChange={(patch) => store.setOptions(patch)} /> : null}
          </div>
        </div>
      ) : null}
    </Dialog>
  );
}
