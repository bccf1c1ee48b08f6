// The Import dialog: the files waiting to be imported, the scan mode, and
// Start Scan / Cancel Recovery. The pending list, the loaded archives, the
// busy flag and the error belong to the main window.
import { useEffect, useState } from "preact/hooks";
import type { ShellApi } from "../engine";
import { fileNameOf } from "../model/attachments";
import type { MainState, MainWindow } from "../store/main_window";
import { Dialog, Radio } from "./dialog";

export function ImportDialog({ shell, state, win }: { shell: ShellApi; state: MainState; win: MainWindow }) {
  const [mode, setMode] = useState<"fast" | "deep">("fast");
  const [cancelling, setCancelling] = useState(false);
  const busy = state.loading;
  useEffect(() => {
    if (!busy) setCancelling(false);
  }, [busy]);
  if (!state.dialogs.import) return null;

  const addFile = async () => {
    win.clearImportError();
    try {
      const picked = await shell.invoke<string | string[] | null>("plugin:dialog|open", {
        multiple: true,
        filters: [{ name: "Outlook Data Files (*.pst, *.ost)", extensions: ["pst", "ost"] }],
      });
      if (picked === null || picked === undefined) return;
      const list = (Array.isArray(picked) ? picked : [picked]).filter((p) => typeof p === "string" && p);
      win.addPendingFiles(list);
    } catch (e) {
      console.error("Add file error:", e);
    }
  };
  const addFolder = async () => {
    win.clearImportError();
    try {
      const folder = await shell.invoke<string | null>("plugin:dialog|open", { directory: true, multiple: false });
      if (typeof folder !== "string" || !folder) return;
      const found = await shell.invoke<string[]>("scan_for_pst_files", { folderPath: folder });
      if (Array.isArray(found) && found.length) win.addPendingFiles(found);
    } catch (e) {
      console.error("Add folder error:", e);
    }
  };
  const cancel = async () => {
    setCancelling(true);
    await win.cancelRecovery();
  };

  const pending = state.pendingFiles;
  const imported = state.archives.filter((a) => !pending.includes(a.id));
  const footer = (
    <>
      <div>
        {busy ? (
          <button class="btn btn-import-cancel" disabled={cancelling} onClick={() => void cancel()}>
            {cancelling ? "Cancelling..." : "Cancel Recovery"}
          </button>
        ) : null}
      </div>
      <div class="dialog-footer-right">
        {pending.length ? (
          <>
            <button class="btn btn-secondary" onClick={() => win.closeDialog("import")}>
              Close
            </button>
            <button class="btn btn-primary" disabled={busy} onClick={() => void win.startImport(mode)}>
              Start Scan
            </button>
          </>
        ) : (
          <button class="btn btn-primary" onClick={() => win.closeDialog("import")}>
            Done
          </button>
        )}
      </div>
    </>
  );
  return (
    <Dialog icon="/import.svg" title="Import PST / OST Files" width={600} onClose={() => win.closeDialog("import")} footer={footer} class="import-dialog">
      <div class="import-row">
        <span class="import-label">Scan Mode:</span>
        {(["fast", "deep"] as const).map((m) => (
          <Radio
            key={m}
            name="scan-mode"
            label={m === "fast" ? "Fast Scan" : "Deep Scan"}
            checked={mode === m}
            disabled={busy}
            onChange={() => {
              win.clearImportError();
              setMode(m);
            }}
          />
        ))}
      </div>
      <div class="import-row import-files-row">
        <span class="import-label">Imported Files</span>
        <div class="import-add">
          <button class="btn btn-primary btn-icon" disabled={busy} onClick={() => void addFile()}>
            <img src="/ui/add-file.svg" alt="" /> Add File
          </button>
          <button class="btn btn-secondary btn-icon" disabled={busy} onClick={() => void addFolder()}>
            <img src="/ui/add-folder.svg" alt="" /> Add Folder
          </button>
        </div>
      </div>
      <div class="import-table-wrap">
        <table class="table import-table">
          <thead>
            <tr>
              <th style={{ width: "35%" }}>File Name</th>
              <th style={{ width: "50%" }}>Path</th>
              <th style={{ width: "15%", textAlign: "right" }}>Action</th>
            </tr>
          </thead>
          <tbody>
            {pending.map((p) => (
              <tr key={`p:${p}`} data-pending={p}>
                <td title={fileNameOf(p)}>
                  {fileNameOf(p)} <span class="pending-tag">(Pending)</span>
                </td>
                <td title={p}>{p}</td>
                <td style={{ textAlign: "right" }}>
                  <button class="icon-button" aria-label={`Remove ${fileNameOf(p)}`} disabled={busy} onClick={() => (win.clearImportError(), win.removePendingFile(p))}>
                    <img src="/ui/trash.svg" alt="" />
                  </button>
                </td>
              </tr>
            ))}
            {imported.map((a) => (
              <tr key={`a:${a.id}`} data-imported={a.id}>
                <td title={a.name}>{a.name}</td>
                <td title={a.id}>{a.id}</td>
                <td style={{ textAlign: "right" }}>
                  <button class="icon-button" aria-label={`Remove ${a.name}`} disabled={busy} onClick={() => win.removeArchive(a.id)}>
                    <img src="/ui/trash.svg" alt="" />
                  </button>
                </td>
              </tr>
            ))}
            {pending.length === 0 && imported.length === 0 ? (
              <tr class="import-empty">
                <td colSpan={3}>
                  <div>No files added yet.</div>
                  <div class="import-empty-hint">Click Add File or Add Folder to begin.</div>
                </td>
              </tr>
            ) : null}
          </tbody>
        </table>
      </div>
      {state.importError ? <div class="import-error text-error">{state.importError}</div> : null}
    </Dialog>
  );
}
