// The Export dialog ("Export Items"): the format, the options, the
// destination and the run controls. Its state lives in ExportDialogStore, so
// closing the dialog (hiding it) loses nothing and a run goes on meanwhile.
import { useEffect, useReducer, useState } from "preact/hooks";
import type { ShellApi } from "../engine";
import {
  ATTACHMENT_MODES,
  DATE_FORMATS,
  EXPORT_FORMATS,
  SPLIT_FORMATS,
  SPLIT_UNITS,
  folderNames,
  type ExportDialogStore,
  type ExportOptions,
} from "../store/export_dialog";
import type { MainState, MainWindow } from "../store/main_window";
import { Dialog } from "./dialog";
import { Check, DateRangeFields, Dropdown, DropdownItem, IncompleteRow, LogAndClose, ProgressBox, RunButtons, TickList } from "./run_parts";

type ListName = "format" | "folders" | "attachments" | "date" | "unit" | null;

export function ExportDialog({ shell, state, win, store }: { shell: ShellApi; state: MainState; win: MainWindow; store: ExportDialogStore }) {
  const [, redraw] = useReducer((n: number, _: number) => n + 1, 0);
  useEffect(() => store.subscribe(() => redraw(0)), [store]);
  const [list, setList] = useState<ListName>(null);
  if (!state.dialogs.export) return null;

  const o = store.options;
  const run = store.run;
  const lines = store.lines;
  const set = (patch: Partial<ExportOptions>) => store.setOptions(patch);
  const opener = (name: ListName) => (open: boolean) => setList(open ? name : null);
  const pick = (patch: Partial<ExportOptions>) => {
    set(patch);
    setList(null);
  };
  const selected = win.selectedRecord();
  const names = folderNames(selected?.folders ?? []);
  const format = EXPORT_FORMATS.find((f) => f.id === o.format)!;
  const showAll = win.shown.length > 1;
  const close = () => win.closeDialog("export");
  const browse = async () => {
    try {
      const picked = await shell.invoke<string | null>("plugin:dialog|open", { directory: true, multiple: false, defaultPath: o.destination });
      if (typeof picked === "string" && picked) set({ destination: picked });
    } catch (e) {
      console.error("Folder picker failed", e);
    }
  };

  const footer = (
    <div class="run-footer">
      {run.running || run.paused ? (
        <ProgressBox lines={lines} idle="Processing..." />
      ) : run.outcome !== null ? (
        <ProgressBox lines={lines} idle="" status={run.outcome} />
      ) : null}
      {!run.running && !run.paused && run.incompleteFound ? (
        <IncompleteRow
          text="Incomplete export detected!"
          resumeLabel="Resume Export"
          onResume={() => void store.startExport({ resume: true })}
          onFresh={() => void store.startExport({ fresh: true })}
        />
      ) : null}
      <div class="dialog-footer-right">
        <LogAndClose hasLog={lines.log.length > 0} running={run.running} paused={run.paused} onSaveLog={() => void store.saveLog()} onClose={close} />
        {run.paused || run.running ? (
          <RunButtons
            paused={run.paused}
            onPause={() => void store.pause()}
            onStop={() => void store.stopRun()}
            onResume={() => void store.startExport({ resume: true })}
          />
        ) : !run.incompleteFound ? (
          <button class="btn btn-primary" disabled={!state.selectedArchive} onClick={() => void store.startExport()}>
            Start Export
          </button>
        ) : null}
      </div>
    </div>
  );

  return (
    <Dialog icon="/convert.svg" title="Export Items" width={550} maxHeight="90vh" onClose={close} footer={footer} class="export-dialog run-dialog">
      <div class="run-section">
        <div class="run-label">Export Format</div>
        <Dropdown
          ariaLabel="Export Format"
          open={list === "format"}
          onOpen={opener("format")}
          maxHeight={360}
          label={
            <>
              <img src={`/${format.id}.svg`} alt="" class="format-icon" /> {format.label}
            </>
          }
        >
          {EXPORT_FORMATS.map((f) => (
            <DropdownItem key={f.id} chosen={f.id === o.format} onPick={() => pick({ format: f.id })}>
              <img src={`/${f.id}.svg`} alt="" class="format-icon" /> {f.label}
            </DropdownItem>
          ))}
        </Dropdown>
      </div>
      <div class="run-section">
        <div class="section-label section-heading">
          <img src="/ui/settings.svg" alt="" /> Export Options
        </div>
        <div class="check-grid">
          <Check label="Remove duplicates" checked={o.excludeDuplicates} onChange={(v) => set({ excludeDuplicates: v })} />
          <Check label="Maintain folder hierarchy" checked={o.preserveFolderStructure} onChange={(v) => set({ preserveFolderStructure: v })} />
          <Check label="Remove empty folders" checked={o.removeEmptyFolders} onChange={(v) => set({ removeEmptyFolders: v })} />
          <Check label="Delta Backup" title="Uses Delta Migration to skip previously exported items" checked={o.deltaBackup} onChange={(v) => set({ deltaBackup: v })} />
          <div class="check-with-list">
            <Check label="Export specific folders" checked={o.specificFolders} onChange={(v) => set({ specificFolders: v })} />
            {o.specificFolders ? (
              <Dropdown
                ariaLabel="Folders to export"
                open={list === "folders"}
                onOpen={opener("folders")}
                maxHeight={210}
                class="folder-chooser"
                label={o.chosenFolders.length ? o.chosenFolders.join(", ") : "Select..."}
              >
                <TickList names={names} chosen={o.chosenFolders} onToggle={(n) => store.toggleFolder(n)} maxHeight={200} />
              </Dropdown>
            ) : null}
          </div>
          {showAll ? <Check label="Export all loaded PST files" checked={o.allLoaded} onChange={(v) => set({ allLoaded: v })} /> : null}
        </div>
      </div>
      <div class="run-section run-pair">
        <div>
          <div class="run-label">Attachments Handling</div>
          <Dropdown ariaLabel="Attachments Handling" open={list === "attachments"} onOpen={opener("attachments")} maxHeight={200} label={ATTACHMENT_MODES.find((m) => m.id === o.attachments)!.label}>
            {ATTACHMENT_MODES.map((m) => (
              <DropdownItem key={m.id} chosen={m.id === o.attachments} onPick={() => pick({ attachments: m.id })}>
                {m.label}
              </DropdownItem>
            ))}
          </Dropdown>
        </div>
        <div>
          <div class="run-label">Date Format</div>
          <Dropdown ariaLabel="Date Format" open={list === "date"} onOpen={opener("date")} maxHeight={200} label={DATE_FORMATS.find((d) => d.id === o.dateFormat)!.label}>
            {DATE_FORMATS.map((d) => (
              <DropdownItem key={d.id} chosen={d.id === o.dateFormat} onPick={() => pick({ dateFormat: d.id })}>
                {d.label}
              </DropdownItem>
            ))}
          </Dropdown>
        </div>
      </div>
      <div class="run-section run-inline">
        <img src="/folders/calendar.svg" alt="" class="row-icon" />
        <Check label="Filter by Date Range" checked={o.dateRange} onChange={(v) => set({ dateRange: v })} />
        {o.dateRange ? <DateRangeFields from={o.from} to={o.to} onChange={set} /> : null}
      </div>
      {SPLIT_FORMATS.includes(o.format) ? (
        <div class="run-section run-inline">
          <img src="/ui/split.svg" alt="" class="row-icon" />
          <Check label={`Split ${o.format.toUpperCase()} File`} checked={o.split} onChange={(v) => set({ split: v })} />
          {o.split ? (
            <span class="split-fields">
              Split size:
              <input type="number" min={1} class="field split-size" aria-label="Split size" value={o.splitSize} onInput={(e) => set({ splitSize: (e.target as HTMLInputElement).value })} />
              <Dropdown ariaLabel="Split unit" open={list === "unit"} onOpen={opener("unit")} maxHeight={120} class="unit-list" label={o.splitUnit}>
                {SPLIT_UNITS.map((u) => (
                  <DropdownItem key={u} chosen={u === o.splitUnit} onPick={() => pick({ splitUnit: u })}>
                    {u}
                  </DropdownItem>
                ))}
              </Dropdown>
            </span>
          ) : null}
        </div>
      ) : null}
      {o.format === "pdf" ? (
        <div class="run-section run-inline">
          <img src="/ui/naming.svg" alt="" class="row-icon" />
          <Check label="Export in single PDF" checked={o.singlePdf} onChange={(v) => set({ singlePdf: v })} />
        </div>
      ) : null}
      <div class="run-section">
        <div class="run-label">Destination Folder</div>
        <div class="destination-row">
          <input class="field destination-field" aria-label="Destination Folder" value={o.destination} onInput={(e) => set({ destination: (e.target as HTMLInputElement).value })} />
          <button class="btn btn-secondary btn-icon" aria-label="Browse for the destination folder" onClick={() => void browse()}>
            <img src="/ui/folder-browse.svg" alt="" />
          </button>
        </div>
      </div>
    </Dialog>
  );
}
