// The main window's state and every operation on it: the archives loaded in
// this run, the selected archive, folder and item, the page of rows, the
// search, the status toast, the busy flags and the open dialogs. It is the
// only part of the page that sends browsing requests and reads the browsing
// lines of engine-log; the views draw from it and change it only through
// these methods.
import { executeCommand, failureText, replyError, type CommandRequest, type ShellApi } from "../engine";
import { DEFAULT_FILTERS, activeCriteria, type FilterSet } from "../model/filter";
import { activeArchive, isPlaceholder, lastPathComponent, mergeFolders, shownArchives, type FolderRecordPair } from "../model/folders";
import { PAGE_SIZE, SEARCH_CAP, pageCount, type ReadTab, type SortId } from "../model/listing";
import { appendNewRows, overrideKey, rowFromSummary } from "../model/rows";
import { buildDetail } from "../model/detail";
import { isDriveFull, mentionsCancel, scanLabel } from "../model/status";
import { UpdateController } from "./updates";
import {
  PLACEHOLDER_ROOT,
  type ArchiveRecord,
  type AttachmentRecord,
  type ItemDetail,
  type MessageRow,
  type ReadOverrides,
} from "../model/types";

export type ReadingView = "message" | "plain" | "hex" | "headers" | "properties";
export type DialogName = "import" | "export" | "migrate" | "filter" | "help" | "about" | "update" | "quit";

export interface MainState {
  archives: ArchiveRecord[];
  selectedArchive: string | null;
  selectedFolder: string | null;
  pageRows: MessageRow[];
  pageIndex: number;
  totalCount: number;
  pageInput: string;
  searchText: string;
  searchResults: MessageRow[];
  searching: boolean;
  selectedItem: string | null;
  detail: ItemDetail | null;
  readTab: ReadTab;
  filters: FilterSet;
  sort: SortId;
  readingView: ReadingView;
  readToggleRunning: boolean;
  loading: boolean;
  recoveryRunning: boolean;
  droppedScanRunning: boolean;
  exportBusy: boolean;
  migrationBusy: boolean;
  pendingFiles: string[];
  importError: string | null;
  statusText: string | null;
  dialogs: Record<DialogName, boolean>;
  sortMenuOpen: boolean;
  previewAttachment: AttachmentRecord | null;
  dragOverlay: boolean;
  // Bumped whenever the list must scroll back to its top.
  listScrollReset: number;
  attachmentsExpanded: boolean;
  headersCopied: boolean;
  hexCopied: boolean;
}

export function initialState(): MainState {
  return {
    archives: [],
    selectedArchive: null,
    selectedFolder: null,
    pageRows: [],
    pageIndex: 0,
    totalCount: 0,
    pageInput: "1",
    searchText: "",
    searchResults: [],
    searching: false,
    selectedItem: null,
    detail: null,
    readTab: "all",
    filters: { ...DEFAULT_FILTERS },
    sort: "newest",
    readingView: "message",
    readToggleRunning: false,
    loading: false,
    recoveryRunning: false,
    droppedScanRunning: false,
    exportBusy: false,
    migrationBusy: false,
    pendingFiles: [],
    importError: null,
    statusText: null,
    dialogs: { import: false, export: false, migrate: false, filter: false, help: false, about: false, update: false, quit: false },
    sortMenuOpen: false,
    previewAttachment: null,
    dragOverlay: false,
    listScrollReset: 0,
    attachmentsExpanded: false,
    headersCopied: false,
    hexCopied: false,
  };
}

export const OVERRIDES_KEY = "qx_pst_read_overrides";
export const ROW_FLUSH_MS = 35;
export const FOLDER_FLUSH_MS = 40;
export const SEARCH_DELAY_MS = 220;
const SNAPSHOT_NAME = "Recovery_Scan.qxscan";
const SNAPSHOT_FILTER = { name: "QX Encrypted Scan Info (*.qxscan)", extensions: ["qxscan"] };

export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export function isBusy(s: MainState): boolean {
  return s.loading || s.droppedScanRunning || s.exportBusy || s.migrationBusy;
}

type ImportResult = { ok: true } | { ok: false; error?: string };

interface ListParams {
  seq: number;
  folderId: string;
  path: string;
  page: number;
}

export class MainWindow {
  state: MainState = initialState();
  private readonly subscribers = new Set<() => void>();
  private readonly unlisten: Array<() => void> = [];

  // Holders that do not redraw the view.
  private overrides: ReadOverrides = {};
  private readonly extraVolumes = new Map<string, string[]>();
  private cancelRequested = false;
  private scanMode: "fast" | "deep" = "fast";
  private pendingRows: MessageRow[] = [];
  private rowTimer: ReturnType<typeof setTimeout> | null = null;
  private pendingFolders: FolderRecordPair[] = [];
  private folderTimer: ReturnType<typeof setTimeout> | null = null;
  private statusTimer: ReturnType<typeof setTimeout> | null = null;
  // The last status line shown while an export or migration ran.
  private runStatus: string | null = null;
  private searchTimer: ReturnType<typeof setTimeout> | null = null;
  private copyTimers: Array<ReturnType<typeof setTimeout>> = [];
  private listSeq = 0;
  private searchSeq = 0;
  private itemSeq = 0;
  // Page requests go to the engine one at a time, so that every
  // messages_batch line belongs to the request in flight: the batches carry
  // only the archive path, and rows of an outdated page must never land in a
  // newer one. A click while a page is being read waits for it (only the
  // latest such click is kept).
  private listInFlight: number | null = null;
  private listQueued: ListParams | null = null;
  private searchKey: string | null = null;
  private started = false;

  // The updater's state and logic (About and update dialogs).
  readonly updates: UpdateController;

  constructor(
    private readonly shell: ShellApi,
    private readonly storage: KeyValueStore | null = typeof localStorage === "undefined" ? null : localStorage,
  ) {
    this.updates = new UpdateController(shell, {
      isBusy: () => isBusy(this.state),
      isAboutOpen: () => this.state.dialogs.about,
      openUpdateDialog: () => this.openDialog("update"),
      closeAbout: () => this.closeDialog("about"),
      subscribe: (fn) => this.subscribe(fn),
    });
  }

  // ---- subscription -------------------------------------------------------

  subscribe(fn: () => void): () => void {
    this.subscribers.add(fn);
    return () => this.subscribers.delete(fn);
  }

  private set(patch: Partial<MainState>): void {
    this.state = { ...this.state, ...patch };
    for (const fn of this.subscribers) fn();
    if (this.started) this.evaluateSearchIfChanged();
  }

  // ---- lifecycle ----------------------------------------------------------

  start(): void {
    this.overrides = this.readOverrides();
    this.unlisten.push(this.shell.listen<unknown>("engine-log", (line) => this.onEngineLine(typeof line === "string" ? line : "")));
    try {
      this.unlisten.push(this.shell.listen("drag-enter", () => this.set({ dragOverlay: true })));
      this.unlisten.push(this.shell.listen("drag-leave", () => this.set({ dragOverlay: false })));
      this.unlisten.push(this.shell.listen<any>("drag-drop", (payload) => this.onShellDrop(payload)));
    } catch (e) {
      console.error("Failed to register drop listeners:", e);
    }
    this.started = true;
    this.updates.start();
    this.searchKey = this.currentSearchKey();
    this.evaluateSearch(true);
  }

  stop(): void {
    this.updates.stop();
    for (const off of this.unlisten.splice(0)) off();
    for (const t of [this.rowTimer, this.folderTimer, this.statusTimer, this.searchTimer, ...this.copyTimers])
      if (t !== null) clearTimeout(t);
    this.rowTimer = this.folderTimer = this.statusTimer = this.searchTimer = null;
    this.copyTimers = [];
    this.started = false;
  }

  private readOverrides(): ReadOverrides {
    try {
      const text = this.storage?.getItem(OVERRIDES_KEY);
      if (!text) return {};
      const parsed = JSON.parse(text);
      if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) return {};
      const out: ReadOverrides = {};
      for (const [k, v] of Object.entries(parsed)) if (typeof v === "boolean") out[k] = v;
      return out;
    } catch {
      return {};
    }
  }

  readOverrideMap(): Readonly<ReadOverrides> {
    return this.overrides;
  }

  // ---- derived values -----------------------------------------------------

  get shown(): ArchiveRecord[] {
    return shownArchives(this.state.archives);
  }

  get active(): ArchiveRecord | null {
    return activeArchive(this.state.archives, this.state.selectedArchive);
  }

  private record(path: string | null): ArchiveRecord | undefined {
    return path === null ? undefined : this.state.archives.find((a) => a.id === path);
  }

  selectedRecord(): ArchiveRecord | undefined {
    return this.record(this.state.selectedArchive);
  }

  // ---- status -------------------------------------------------------------

  showStatus(text: string | null, delay = 0): void {
    if (this.statusTimer !== null) clearTimeout(this.statusTimer);
    this.statusTimer = null;
    this.set({ statusText: text });
    if (text && delay > 0) {
      this.statusTimer = setTimeout(() => {
        this.statusTimer = null;
        this.set({ statusText: null });
      }, delay);
    }
  }

  // ---- engine-log ---------------------------------------------------------

  onEngineLine(line: string): void {
    if (line.startsWith("STATUS:")) {
      const text = line.slice(7).trim();
      this.showStatus(text, /ready|complete|successfully/i.test(text) ? 3500 : 0);
      if (this.state.exportBusy || this.state.migrationBusy) this.runStatus = text;
      return;
    }
    if (!line.startsWith("PROGRESS_JSON:")) return;
    let payload: any;
    try {
      payload = JSON.parse(line.slice(14));
    } catch (e) {
      console.error("Failed to parse stream JSON:", e);
      return;
    }
    if (payload === null || typeof payload !== "object") return;
    const label = scanLabel(payload.scanMode);
    switch (payload.type) {
      case "recovery_complete": {
        const parts = Array.isArray(payload.recoveredParts) ? payload.recoveredParts : [];
        const path = typeof payload.pstPath === "string" && payload.pstPath ? payload.pstPath : null;
        this.set({ recoveryRunning: false });
        if (parts.length > 1 && path) {
          this.extraVolumes.set(path, parts.slice(1).map(String));
          const count = payload.itemsRecovered ?? "";
          const text = `[${label}] Recovered ${count} items across ${parts.length} Outlook-safe PST volumes!`;
          this.showStatus(text.replace(/\s+/g, " ").trim(), 4000);
        } else {
          this.showStatus(`[${label}] Mailbox successfully recovered and ready!`, 4000);
        }
        if (path) {
          const scanMode = payload.scanMode === "deep" ? "deep" : "fast";
          this.set({ archives: this.state.archives.map((a) => (a.id === path ? { ...a, isCorrupt: true, scanMode } : a)) });
        }
        break;
      }
      case "recovery_error":
        this.set({ recoveryRunning: false });
        this.showStatus(`[${label}] Recovery error: ${payload.error || "Failed to recover file"}`, 5000);
        break;
      case "recovery_progress":
        this.set({ recoveryRunning: true });
        this.showStatus(`[${label}] ${payload.percentage}% - ${payload.phase || "Forensic Analysis"}`);
        break;
      case "scan_snapshot_progress": {
        const save = payload.operation === "save";
        this.set({ recoveryRunning: true });
        this.showStatus(
          `${save ? "[Save Scan Info] " : "[Load Scan Info] "}${payload.percentage}% - ${save ? "Encrypting .qxscan..." : "Decrypting .qxscan..."}`,
        );
        break;
      }
      case "messages_batch":
        if (!Array.isArray(payload.messages)) break;
        // Only the page request in flight, and only when it is the latest,
        // may add rows.
        if (this.listInFlight === null || this.listInFlight !== this.listSeq) break;
        for (const m of payload.messages) {
          if (m && typeof m === "object" && m.entry_id)
            this.pendingRows.push(rowFromSummary(m, payload.pstPath, this.overrides, this.state.selectedArchive));
        }
        if (this.pendingRows.length && this.rowTimer === null) this.rowTimer = setTimeout(() => this.flushRows(), ROW_FLUSH_MS);
        break;
      case "folders_batch":
        if (!Array.isArray(payload.folders) || !payload.pstPath) break;
        for (const f of payload.folders) if (f) this.pendingFolders.push({ path: payload.pstPath, folder: f });
        if (this.pendingFolders.length && this.folderTimer === null)
          this.folderTimer = setTimeout(() => this.flushFolders(), FOLDER_FLUSH_MS);
        break;
    }
  }

  flushRows(): void {
    if (this.rowTimer !== null) clearTimeout(this.rowTimer);
    this.rowTimer = null;
    if (this.pendingRows.length === 0) return;
    const incoming = this.pendingRows;
    this.pendingRows = [];
    const rows = appendNewRows(this.state.pageRows, incoming);
    if (rows !== this.state.pageRows) this.set({ pageRows: rows });
  }

  flushFolders(): void {
    if (this.folderTimer !== null) clearTimeout(this.folderTimer);
    this.folderTimer = null;
    if (this.pendingFolders.length === 0) return;
    const pairs = this.pendingFolders;
    this.pendingFolders = [];
    this.set({ archives: mergeFolders(this.state.archives, pairs) });
  }

  private dropPendingRows(): void {
    if (this.rowTimer !== null) clearTimeout(this.rowTimer);
    this.rowTimer = null;
    this.pendingRows = [];
  }

  // ---- requests -----------------------------------------------------------

  private request<T = any>(request: CommandRequest): Promise<T> {
    return executeCommand<T>(this.shell, request);
  }

  private corruptFlag(path: string): boolean | undefined {
    return this.record(path)?.isCorrupt;
  }

  // ---- archive tree -------------------------------------------------------

  toggleArchive(id: string): void {
    this.set({
      selectedArchive: id,
      archives: this.state.archives.map((a) => (a.id === id ? { ...a, expanded: !a.expanded } : a)),
    });
  }

  removeArchive(path: string): void {
    const archives = this.state.archives.filter((a) => a.id !== path);
    this.request({ Command: "remove-pst", PstPath: path }).catch(() => {});
    if (this.state.selectedArchive !== path) {
      this.set({ archives });
      return;
    }
    this.itemSeq++;
    this.listSeq++;
    this.dropPendingRows();
    this.set({
      archives,
      selectedArchive: archives[0]?.id ?? null,
      selectedFolder: null,
      selectedItem: null,
      pageRows: [],
      searchResults: [],
      pageIndex: 0,
      totalCount: 0,
      pageInput: "1",
      detail: null,
      // A page of the removed archive still being read no longer counts.
      ...(this.listInFlight !== null ? { loading: false } : {}),
    });
    this.listQueued = null;
  }

  openFolderFromTree(folderId: string, archivePath: string): void {
    this.set({ totalCount: 0 });
    this.openFolderPage(folderId, archivePath, 0);
  }

  // ---- message list -------------------------------------------------------

  openFolderPage(folderId: string, archivePath: string, page: number): void {
    page = Math.max(page, 0);
    const seq = ++this.listSeq;
    this.itemSeq++;
    this.dropPendingRows();
    this.set({
      selectedFolder: folderId,
      selectedArchive: archivePath,
      selectedItem: null,
      detail: null,
      loading: true,
      pageIndex: page,
      pageInput: String(page + 1),
      pageRows: [],
      listScrollReset: this.state.listScrollReset + 1,
    });
    const params: ListParams = { seq, folderId, path: archivePath, page };
    if (this.listInFlight !== null) this.listQueued = params;
    else this.sendPage(params);
  }

  private sendPage(p: ListParams): void {
    this.listInFlight = p.seq;
    this.request({
      Command: "list-messages",
      PstPath: p.path,
      FolderName: p.folderId,
      IsCorrupt: this.corruptFlag(p.path),
      Skip: p.page * PAGE_SIZE,
      Take: PAGE_SIZE,
    })
      .then((reply: any) => {
        if (p.seq !== this.listSeq) return;
        this.flushRows();
        if (reply && reply.success && typeof reply.total_count === "number") this.set({ totalCount: reply.total_count });
      })
      .catch((e) => {
        console.error("List messages error:", e);
      })
      .finally(() => {
        this.listInFlight = null;
        if (p.seq === this.listSeq) this.set({ loading: false });
        const next = this.listQueued;
        this.listQueued = null;
        if (next && next.seq === this.listSeq) this.sendPage(next);
      });
  }

  goToPage(page: number): void {
    const s = this.state;
    if (s.selectedFolder === null || s.selectedArchive === null || s.loading) return;
    const target = Math.min(Math.max(page, 0), pageCount(s.totalCount) - 1);
    if (target === s.pageIndex && s.pageRows.length > 0) return;
    this.openFolderPage(s.selectedFolder, s.selectedArchive, target);
  }

  setPageInput(text: string): void {
    this.set({ pageInput: text });
  }

  resetPageInput(): void {
    this.set({ pageInput: String(this.state.pageIndex + 1) });
  }

  setReadTab(tab: ReadTab): void {
    this.set({ readTab: tab, listScrollReset: this.state.listScrollReset + 1 });
  }

  setSort(sort: SortId): void {
    this.set({ sort, sortMenuOpen: false, listScrollReset: this.state.listScrollReset + 1 });
  }

  setSortMenu(open: boolean): void {
    if (open !== this.state.sortMenuOpen) this.set({ sortMenuOpen: open });
  }

  setFilters(filters: FilterSet): void {
    this.set({ filters: { ...filters }, listScrollReset: this.state.listScrollReset + 1 });
  }

  clearFilters(): void {
    this.setFilters({ ...DEFAULT_FILTERS });
  }

  activeFilterCount(): number {
    return activeCriteria(this.state.filters);
  }

  setSearchText(text: string): void {
    const scroll = text.trim() !== this.state.searchText.trim();
    this.set({ searchText: text, ...(scroll ? { listScrollReset: this.state.listScrollReset + 1 } : {}) });
  }

  // ---- search -------------------------------------------------------------

  private currentSearchKey(): string {
    const a = this.active;
    return JSON.stringify([this.state.searchText.trim(), this.state.selectedFolder, a?.id ?? null, a?.isCorrupt ?? null]);
  }

  private evaluateSearchIfChanged(): void {
    const key = this.currentSearchKey();
    if (key === this.searchKey) return;
    this.searchKey = key;
    this.evaluateSearch(false);
  }

  private evaluateSearch(first: boolean): void {
    if (this.searchTimer !== null) clearTimeout(this.searchTimer);
    this.searchTimer = null;
    const text = this.state.searchText.trim();
    const active = this.active;
    const seq = ++this.searchSeq;
    const base = {
      Command: "search-messages",
      PstPath: active?.id,
      FolderName: this.state.selectedFolder ?? "__ALL__",
      IsCorrupt: active?.isCorrupt === true,
    };
    if (!text || !active) {
      this.set({ searchResults: [], searching: false });
      if (!first && active) this.request({ ...base, Query: "", Take: 0 }).catch(() => {});
      return;
    }
    this.set({ searching: true });
    const path = active.id;
    this.searchTimer = setTimeout(() => {
      this.searchTimer = null;
      this.request({ ...base, Query: text, Take: SEARCH_CAP })
        .then((reply: any) => {
          if (seq !== this.searchSeq) return;
          const rows = Array.isArray(reply)
            ? reply.filter((m) => m && typeof m === "object").map((m) => rowFromSummary(m, path, this.overrides, this.state.selectedArchive))
            : [];
          this.set({ searchResults: rows });
        })
        .catch((e) => {
          if (seq !== this.searchSeq) return;
          console.error("Search messages error:", e);
          this.set({ searchResults: [] });
        })
        .finally(() => {
          if (seq === this.searchSeq) this.set({ searching: false });
        });
    }, SEARCH_DELAY_MS);
  }

  // ---- reading pane -------------------------------------------------------

  openItem(entryId: string): void {
    const archive = this.state.selectedArchive;
    if (archive === null) return;
    const seq = ++this.itemSeq;
    this.set({ selectedItem: entryId, detail: null, attachmentsExpanded: false, headersCopied: false, hexCopied: false });
    this.request({ Command: "get-message", PstPath: archive, EntryId: entryId, IsCorrupt: this.corruptFlag(archive) })
      .then((reply: any) => {
        if (seq !== this.itemSeq) return;  // another item was opened meanwhile
        if (reply && typeof reply === "object" && "subject" in reply)
          this.set({ detail: buildDetail(reply, this.overrides, archive, entryId) });
      })
      .catch((e) => {
        if (seq === this.itemSeq) console.error("Get message error:", e);
      });
  }

  setReadingView(view: ReadingView): void {
    this.set({ readingView: view });
  }

  setAttachmentsExpanded(open: boolean): void {
    this.set({ attachmentsExpanded: open });
  }

  markCopied(which: "headersCopied" | "hexCopied"): void {
    this.set({ [which]: true } as Partial<MainState>);
    this.copyTimers.push(setTimeout(() => this.set({ [which]: false } as Partial<MainState>), 1800));
  }

  async toggleRead(): Promise<void> {
    const s = this.state;
    if (s.selectedArchive === null || s.selectedItem === null || s.detail === null || s.readToggleRunning) return;
    const archive = s.selectedArchive;
    const id = s.selectedItem;
    const value = s.detail.is_read === false;
    const key = overrideKey(archive, id);
    const mark = (rows: MessageRow[]) => rows.map((r) => (r.id === id ? { ...r, is_read: value } : r));
    this.set({
      readToggleRunning: true,
      detail: { ...s.detail, is_read: value },
      pageRows: mark(s.pageRows),
      searchResults: mark(s.searchResults),
    });
    try {
      const reply: any = await this.request({
        Command: "set-read-status",
        PstPath: archive,
        EntryId: id,
        IsRead: value,
        IsCorrupt: this.corruptFlag(archive) ?? false,
      });
      this.writeOverride(key, reply && reply.persisted === true ? undefined : value);
    } catch (e) {
      console.error("Set read status error:", e);
      this.writeOverride(key, value);
    } finally {
      this.set({ readToggleRunning: false });
    }
  }

  // Sets (or, with undefined, removes) one override and stores the map.
  private writeOverride(key: string, value: boolean | undefined): void {
    const copy = { ...this.overrides };
    if (value === undefined) delete copy[key];
    else copy[key] = value;
    this.overrides = copy;
    try {
      this.storage?.setItem(OVERRIDES_KEY, JSON.stringify(copy));
    } catch {
      // a full or unavailable storage only loses the local copy
    }
  }

  // ---- dialogs ------------------------------------------------------------

  // Opening the Import dialog keeps the last import error: that is where
  // the user reads why an import stopped. Acting in the dialog clears it.
  openDialog(name: DialogName): void {
    this.set({ dialogs: { ...this.state.dialogs, [name]: true } });
  }

  closeDialog(name: DialogName): void {
    if (this.state.dialogs[name]) this.set({ dialogs: { ...this.state.dialogs, [name]: false } });
  }

  setPreviewAttachment(a: AttachmentRecord | null): void {
    this.set({ previewAttachment: a });
  }

  // When an export or migration ends, a toast still showing one of its
  // status lines goes: the dialog shows how the run ended, and a line such as
  // "Loading archive index: ..." left up would make a finished run look hung.
  setBusy(which: "exportBusy" | "migrationBusy", busy: boolean): void {
    const ended = this.state[which] && !busy;
    this.set({ [which]: busy } as Partial<MainState>);
    if (ended && this.runStatus !== null && this.state.statusText === this.runStatus) this.showStatus(null);
    if (ended) this.runStatus = null;
  }

  clearImportError(): void {
    if (this.state.importError !== null) this.set({ importError: null });
  }

  // ---- import runs --------------------------------------------------------

  addPendingFiles(paths: string[]): void {
    const pending = this.state.pendingFiles.slice();
    for (const p of paths) if (p && !pending.includes(p)) pending.push(p);
    if (pending.length !== this.state.pendingFiles.length) this.set({ pendingFiles: pending });
  }

  removePendingFile(path: string): void {
    this.set({ pendingFiles: this.state.pendingFiles.filter((p) => p !== path) });
  }

  async startImport(mode: "fast" | "deep"): Promise<void> {
    if (this.state.pendingFiles.length === 0 || this.state.loading) return;
    this.set({ importError: null });
    this.closeDialog("import");
    this.cancelRequested = false;
    for (const path of this.state.pendingFiles.slice()) {
      if (this.cancelRequested) break;
      const result = await this.importOne(path, mode);
      if (result.ok) {
        this.removePendingFile(path);
        continue;
      }
      if (result.error) {
        this.set({ importError: result.error });
        if (isDriveFull(result.error)) this.openDialog("import");
      }
      break;
    }
  }

  private removePlaceholder(path: string): void {
    this.set({ archives: this.state.archives.filter((a) => !(a.id === path && isPlaceholder(a))) });
  }

  private async importOne(path: string, mode: "fast" | "deep"): Promise<ImportResult> {
    this.scanMode = mode;
    const label = scanLabel(mode);
    this.set({ loading: true, recoveryRunning: true });
    this.extraVolumes.delete(path);
    this.showStatus(`[${label}] Initializing Forensic Recovery Engine...`);
    const expanded = this.state.archives.length === 0;
    const placeholder: ArchiveRecord = {
      id: path,
      name: lastPathComponent(path) || "Loading...",
      rootId: PLACEHOLDER_ROOT,
      expanded,
      folders: [],
      isCorrupt: true,
      scanMode: mode,
    };
    this.set({ archives: [...this.state.archives.filter((a) => a.id !== path), placeholder] });
    try {
      const reply = await this.request({ Command: "list-folders-streaming", PstPath: path, IsCorrupt: true, ScanMode: mode });
      const error = replyError(reply);
      if (error !== null) {
        this.extraVolumes.delete(path);
        this.removePlaceholder(path);
        this.showStatus(
          isDriveFull(error)
            ? error
            : mentionsCancel(error)
              ? `[${label}] PST/OST recovery cancelled.`
              : `[${label}] Import error: ${error}`,
          5000,
        );
        return { ok: false, error };
      }
      this.flushFolders();
      if (this.state.selectedArchive === null) this.set({ selectedArchive: path });
      const extra = this.extraVolumes.get(path);
      if (extra && extra.length) {
        this.extraVolumes.delete(path);
        const n = extra.length;
        for (let i = 0; i < n; i++) {
          this.showStatus(`[${label}] Registering recovered volume ${i + 2}/${n + 1}...`);
          await this.openVolume(extra[i]);
        }
        this.showStatus(`[${label}] Successfully loaded all ${n + 1} recovered PST volumes!`, 4500);
      } else {
        this.showStatus(`[${label}] Mailbox successfully recovered!`, 4000);
      }
      return { ok: true };
    } catch (e) {
      const text = failureText(e);
      console.error("Import error:", e);
      this.extraVolumes.delete(path);
      this.removePlaceholder(path);
      this.showStatus(isDriveFull(text) ? text : `[${label}] Recovery error: ${text}`, 5000);
      return { ok: false, error: text };
    } finally {
      this.set({ loading: false, recoveryRunning: false });
    }
  }

  // Registers an archive read as it is (a further recovered volume): its
  // record comes from its root folder record, without the corrupt flag. The
  // reply is not examined; a volume that cannot be listed is simply missing.
  async openVolume(path: string): Promise<void> {
    try {
      await this.request({ Command: "list-folders-streaming", PstPath: path, IsCorrupt: false });
    } catch {
      // see above
    }
    this.flushFolders();
  }

  async cancelRecovery(): Promise<void> {
    this.cancelRequested = true;
    this.showStatus(`[${scanLabel(this.scanMode)}] Cancelling PST/OST recovery...`);
    try {
      await this.shell.invoke("cancel_command");
    } catch (e) {
      console.error("Failed to cancel recovery:", e);
    }
  }

  // ---- scan snapshots ---------------------------------------------------

  async saveScan(): Promise<void> {
    if (this.shown.length === 0 || isBusy(this.state)) return;
    let path: unknown;
    try {
      path = await this.shell.invoke("plugin:dialog|save", { defaultPath: SNAPSHOT_NAME, filters: [SNAPSHOT_FILTER] });
    } catch (e) {
      console.error("Save scan dialog error:", e);
      return;
    }
    if (typeof path !== "string" || !path) return;
    this.set({ loading: true, recoveryRunning: true });
    this.showStatus("[Save Scan Info] Encrypting .qxscan...");
    try {
      const reply = await this.request({
        Command: "save-scan-info",
        PstPath: this.active?.id ?? "",
        SavePath: path,
        Query: JSON.stringify({ pstPaths: this.shown.map((a) => a.id) }),
      });
      const error = replyError(reply);
      if (error !== null)
        this.showStatus(mentionsCancel(error) ? "[Save Scan Info] Cancelled." : `[Save Scan Info] Error: ${error}`, 5000);
      else this.showStatus("Successfully saved encrypted scan info (.qxscan)!", 4500);
    } catch (e) {
      this.showStatus(`[Save Scan Info] Error: ${failureText(e)}`, 5000);
    } finally {
      this.set({ loading: false, recoveryRunning: false });
    }
  }

  async loadScan(): Promise<void> {
    if (isBusy(this.state)) return;
    let picked: unknown;
    try {
      picked = await this.shell.invoke("plugin:dialog|open", { multiple: false, filters: [SNAPSHOT_FILTER] });
    } catch (e) {
      console.error("Load scan dialog error:", e);
      return;
    }
    const path = Array.isArray(picked) ? (picked.length === 1 ? picked[0] : null) : picked;
    if (typeof path !== "string" || !path) return;
    this.set({ loading: true, recoveryRunning: true });
    this.showStatus("[Load Scan Info] Verifying & decrypting .qxscan...");
    try {
      const reply: any = await this.request({ Command: "load-scan-info", PstPath: path });
      const error = replyError(reply);
      if (error !== null) {
        this.showStatus(
          isDriveFull(error) ? error : mentionsCancel(error) ? "[Load Scan Info] Cancelled." : `[Load Scan Info] Error: ${error}`,
          5000,
        );
        return;
      }
      this.flushFolders();
      const loaded: any[] = Array.isArray(reply?.loadedFiles) ? reply.loadedFiles : [];
      const modes = new Map<string, "fast" | "deep">();
      for (const f of loaded)
        if (f && typeof f.pstPath === "string") modes.set(f.pstPath, f.scanMode === "deep" ? "deep" : "fast");
      this.set({
        archives: this.state.archives.map((a) => (modes.has(a.id) ? { ...a, isCorrupt: true, scanMode: modes.get(a.id) } : a)),
      });
      if (this.state.selectedArchive === null && typeof loaded[0]?.pstPath === "string")
        this.set({ selectedArchive: loaded[0].pstPath });
      this.showStatus("Successfully loaded encrypted scan info (.qxscan)!", 4500);
    } catch (e) {
      const text = failureText(e);
      this.showStatus(isDriveFull(text) ? text : `[Load Scan Info] Error: ${text}`, 5000);
    } finally {
      this.set({ loading: false, recoveryRunning: false });
    }
  }

  // ---- dropped files ------------------------------------------------------

  private lastShellDrop = 0;

  private onShellDrop(payload: any): void {
    this.lastShellDrop = Date.now();
    this.set({ dragOverlay: false });
    const paths = Array.isArray(payload?.paths) ? payload.paths.filter((p: unknown) => typeof p === "string" && p) : [];
    if (paths.length) void this.importDroppedPaths(paths);
  }

  // A drop seen by the page itself. Browsers hand the page only file names;
  // a desktop shell that knows the full paths sends its own drop event, which
  // then wins.
  onPageDrop(names: string[]): void {
    if (names.length === 0) return;
    const seen = Date.now();
    setTimeout(() => {
      if (this.lastShellDrop >= seen - 500) return;
      void this.importDroppedPaths(names);
    }, 500);
  }

  setDragOverlay(on: boolean): void {
    if (on !== this.state.dragOverlay) this.set({ dragOverlay: on });
  }

  async importDroppedPaths(paths: string[]): Promise<void> {
    this.set({ droppedScanRunning: true });
    this.showStatus("Scanning dropped files and folders for PST / OST archives...");
    try {
      const found = await this.shell.invoke<string[]>("scan_paths_for_pst_files", { paths });
      const list = Array.isArray(found) ? found.filter((p) => typeof p === "string") : [];
      if (list.length === 0) {
        this.showStatus("No .pst or .ost files were found in the dropped item(s).", 4000);
        return;
      }
      this.addPendingFiles(list);
      this.clearImportError();
      this.openDialog("import");
      this.showStatus(`Added ${list.length} file${list.length > 1 ? "s" : ""}. Select Scan Mode to start.`, 4000);
    } catch (e) {
      console.error("Drop import error:", e);
      this.showStatus("Error scanning dropped files.", 4000);
    } finally {
      this.set({ droppedScanRunning: false });
    }
  }

  openUrl(url: string): void {
    this.shell.invoke("plugin:opener|open_url", { url }).catch((e) => console.error("Open link failed:", e));
  }

  resizeWindow(edge: string): void {
    this.shell.invoke("plugin:window|start_resize_dragging", { edge }).catch(() => {});
  }

  // ---- window -------------------------------------------------------------

  windowCommand(op: "minimize" | "toggle_maximize" | "close" | "start_dragging"): void {
    this.shell.invoke(`plugin:window|${op}`).catch((e) => console.error(`Window ${op} failed:`, e));
  }
}
