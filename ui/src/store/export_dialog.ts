// The Export dialog's state: the format and options, the destination, the
// run (start, pause, resume, stop, the incomplete-export prompt) and the
// lines of engine-log it follows from its creation to the end of the main
// window, whether it is shown or not.
import { executeCommand, failureText, replyError, type ShellApi } from "../engine";
import type { FolderNode } from "../model/types";
import { FrameNotifier, RunLines, saveLogFile, systemTimezone } from "./run_lines";

export const EXPORT_FORMATS = [
  { id: "pst", label: "PST (Outlook Data File)" },
  { id: "olm", label: "OLM (Outlook for Mac)" },
  { id: "tgz", label: "TGZ (Zimbra Archive)" },
  { id: "nsf", label: "NSF (HCL / Lotus Notes)" },
  { id: "mbox", label: "MBOX (Mailbox Format)" },
  { id: "eml", label: "EML (Standard Email)" },
  { id: "emlx", label: "EMLX (Apple Mail)" },
  { id: "msg", label: "MSG (Outlook Message)" },
  { id: "html", label: "HTML (Web Page)" },
  { id: "txt", label: "TXT (Plain Text)" },
  { id: "ics", label: "ICS (Calendar)" },
  { id: "pdf", label: "PDF (Document)" },
  { id: "png", label: "PNG (Image)" },
  { id: "csv", label: "CSV (Comma Separated)" },
  { id: "vcf", label: "VCF (Contacts)" },
] as const;
export type ExportFormat = (typeof EXPORT_FORMATS)[number]["id"];
export const SPLIT_FORMATS: readonly string[] = ["pst", "mbox", "olm", "tgz", "nsf"];

export const ATTACHMENT_MODES = [
  { id: "all", label: "Include all attachments" },
  { id: "without", label: "Export without attachments" },
  { id: "only", label: "Export ONLY attachments" },
] as const;
export const DATE_FORMATS = [
  { id: "UK", label: "UK / India (DD-MM-YYYY)" },
  { id: "US", label: "US (MM-DD-YYYY)" },
  { id: "ISO", label: "Standard (YYYY-MM-DD)" },
] as const;
export const SPLIT_UNITS = ["MB", "GB", "TB"] as const;
export const HISTORY_FILE = ".incremental_export_history.log";

export interface ExportOptions {
  format: ExportFormat;
  excludeDuplicates: boolean;
  preserveFolderStructure: boolean;
  removeEmptyFolders: boolean;
  deltaBackup: boolean;
  specificFolders: boolean;
  chosenFolders: string[];
  allLoaded: boolean;
  attachments: (typeof ATTACHMENT_MODES)[number]["id"];
  dateFormat: (typeof DATE_FORMATS)[number]["id"];
  dateRange: boolean;
  from: string;
  to: string;
  split: boolean;
  splitSize: string;
  splitUnit: (typeof SPLIT_UNITS)[number];
  singlePdf: boolean;
  destination: string;
}

export function defaultExportOptions(): ExportOptions {
  return {
    format: "pst",
    excludeDuplicates: false,
    preserveFolderStructure: true,
    removeEmptyFolders: false,
    deltaBackup: false,
    specificFolders: false,
    chosenFolders: [],
    allLoaded: false,
    attachments: "all",
    dateFormat: "UK",
    dateRange: false,
    from: "",
    to: "",
    split: false,
    splitSize: "1",
    splitUnit: "GB",
    singlePdf: false,
    destination: "Desktop\\QX-export",
  };
}

export interface ExportSource {
  path: string;
  isCorrupt: boolean;
  name: string;
}

// What the main window hands the dialog.
export interface ExportInputs {
  selectedPath: string | null;
  selectedCorrupt: boolean;
  selectedFolders: FolderNode[];
  loaded: ExportSource[];
}

export function lastComponent(path: string): string {
  const parts = path.split(/[\\/]/).filter(Boolean);
  return parts.length ? parts[parts.length - 1] : "Unknown";
}

// The folder names of a tree, depth first, each folder before its children.
export function folderNames(tree: FolderNode[]): string[] {
  const out: string[] = [];
  const walk = (nodes: FolderNode[]) => {
    for (const n of nodes) {
      out.push(n.name);
      walk(n.children);
    }
  };
  walk(tree);
  return out;
}

export function exportSources(o: ExportOptions, inputs: ExportInputs): ExportSource[] {
  if (o.allLoaded && inputs.loaded.length > 1) return inputs.loaded;
  const path = inputs.selectedPath ?? "";
  return [{ path, isCorrupt: inputs.selectedCorrupt, name: path ? lastComponent(path) : "Unknown" }];
}

// The options text of an export request (the engine reads it as its export
// filters).
export function exportQuery(o: ExportOptions, sources: ExportSource[], fresh: boolean, timezone: string): Record<string, unknown> {
  const splitting = o.split && SPLIT_FORMATS.includes(o.format);
  return {
    excludeDuplicates: o.excludeDuplicates,
    preserveFolderStructure: o.preserveFolderStructure,
    emptyFolders: !o.removeEmptyFolders,
    specificFolders: o.specificFolders ? o.chosenFolders.slice() : [],
    excludeAttachments: o.attachments === "without",
    exportOnlyAttachments: o.attachments === "only",
    dateFormat: o.dateFormat,
    startDate: o.dateRange ? o.from : null,
    endDate: o.dateRange ? o.to : null,
    splitPstMbox: splitting,
    splitSize: splitting ? o.splitSize : null,
    splitUnit: splitting ? o.splitUnit : null,
    singlePdf: o.format === "pdf" ? o.singlePdf : false,
    pstPaths: sources.map((s) => s.path).filter(Boolean),
    incrementalBackup: !fresh,
    timezone,
  };
}

export function joinPath(folder: string, name: string): string {
  const sep = folder.includes("/") || !folder.includes("\\") ? "/" : "\\";
  return folder.replace(/[\\/]+$/, "") + sep + name;
}

export interface ExportRunState {
  running: boolean;
  paused: boolean;
  stopped: boolean;
  incompleteFound: boolean;
  // The final status of the last run ("Export Completed Successfully" or
  // "Export Error: ..."), shown once it is over; later engine lines of
  // other jobs do not replace it.
  outcome: string | null;
}

export class ExportDialogStore {
  options = defaultExportOptions();
  run: ExportRunState = { running: false, paused: false, stopped: false, incompleteFound: false, outcome: null };
  readonly lines = new RunLines();
  private readonly notifier = new FrameNotifier();
  private unlisten: (() => void) | null = null;
  private runSeq = 0;

  constructor(
    private readonly shell: ShellApi,
    private readonly inputs: () => ExportInputs,
    private readonly onBusy: (busy: boolean) => void = () => {},
    private readonly timezone: () => string = systemTimezone,
  ) {}

  subscribe(fn: () => void): () => void {
    return this.notifier.subscribe(fn);
  }

  start(desktop: Promise<string | null> | null = null): void {
    this.unlisten = this.shell.listen<unknown>("engine-log", (line) => {
      if (typeof line === "string" && this.lines.handle(line)) this.notifier.soon();
    });
    if (desktop) {
      void desktop.then((d) => {
        if (d) this.setOptions({ destination: joinPath(d, "QX-export") });
      });
    }
  }

  stop(): void {
    this.unlisten?.();
    this.unlisten = null;
    this.onBusy(false);
  }

  setOptions(patch: Partial<ExportOptions>): void {
    const next = { ...this.options, ...patch };
    if (patch.format !== undefined) {
      if (!SPLIT_FORMATS.includes(next.format)) next.split = false;
      if (next.format !== "pdf") next.singlePdf = false;
    }
    this.options = next;
    this.notifier.now();
  }

  toggleFolder(name: string): void {
    const chosen = this.options.chosenFolders;
    this.setOptions({ chosenFolders: chosen.includes(name) ? chosen.filter((n) => n !== name) : [...chosen, name] });
  }

  private setRun(patch: Partial<ExportRunState>): void {
    const wasRunning = this.run.running;
    this.run = { ...this.run, ...patch };
    if (this.run.running !== wasRunning) this.onBusy(this.run.running);
    this.notifier.now();
  }

  // Start Export (neither flag), Resume Export / Resume (resume), Start Fresh (fresh).
  async startExport(flags: { resume?: boolean; fresh?: boolean } = {}): Promise<void> {
    const { resume = false, fresh = false } = flags;
    const seq = ++this.runSeq;
    try {
      const o = this.options;
      if (!resume && !fresh) {
        const exists = await this.shell.invoke<boolean>("check_file_exists", { path: joinPath(o.destination, HISTORY_FILE) });
        if (exists === true) {
          this.setRun({ incompleteFound: true });
          return;
        }
      }
      if (!resume) {
        this.lines.log.clear();
        this.lines.forgetProgress();
      }
      this.lines.status = resume ? "Resuming..." : "Initializing...";
      this.setRun({ incompleteFound: false, stopped: false, running: true, paused: false, outcome: null });
      const sources = exportSources(o, this.inputs());
      if (sources.length > 1) {
        this.lines.status = `Merging and Processing ${sources.length} files...`;
        this.notifier.now();
      }
      const first = sources[0];
      const reply = await executeCommand(this.shell, {
        Command: "export-pst",
        PstPath: first?.path ?? "",
        IsCorrupt: first?.isCorrupt ?? false,
        SavePath: o.destination,
        FolderName: o.format,
        Query: JSON.stringify(exportQuery(o, sources, fresh, this.timezone())),
      });
      console.log("Export result", reply);
      if (seq !== this.runSeq) return;
      const error = replyError(reply);
      if (error !== null) {
        if (!this.run.stopped) this.finish(`Export Error: ${error}`);
      } else if (!this.run.stopped || this.run.paused) {
        // A pause that came after the engine had finished pauses nothing:
        // the export is whole and its history gone, so a resume would
        // write every item again.
        if (this.run.paused) this.setRun({ stopped: false, paused: false });
        this.finish("Export Completed Successfully");
        this.shell.invoke("open_folder", { path: o.destination }).catch((e) => console.error("Failed to open folder", e));
      }
    } catch (e) {
      const text = failureText(e);
      if (text.includes("terminated")) console.log("Export paused/stopped");
      else console.error("Export failed", e);
    }
    if (seq === this.runSeq) this.setRun({ running: false });
  }

  private finish(outcome: string): void {
    this.lines.status = outcome;
    this.run = { ...this.run, outcome };
  }

  async pause(): Promise<void> {
    this.lines.status = "Paused. Click Resume to continue.";
    this.setRun({ stopped: true, paused: true });
    try {
      await this.shell.invoke("cancel_command");
    } catch (e) {
      console.error("Failed to pause", e);
    }
  }

  async stopRun(): Promise<void> {
    this.lines.status = "";
    this.lines.forgetProgress();
    this.setRun({ stopped: true, paused: false, running: false, outcome: null });
    try {
      await this.shell.invoke("cancel_command");
    } catch (e) {
      console.error("Failed to stop", e);
    }
  }

  saveLog(): Promise<void> {
    return saveLogFile(this.shell, "Export_Log_", this.lines.text());
  }
}
