import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeShell, MemoryStorage, settle, summary } from "../testing/fake_shell";
import { MainWindow, OVERRIDES_KEY } from "./main_window";

let shell: FakeShell;
let storage: MemoryStorage;
let win: MainWindow;

beforeEach(() => {
  vi.useFakeTimers();
  shell = new FakeShell();
  storage = new MemoryStorage();
  win = new MainWindow(shell, storage);
  win.start();
});
afterEach(() => {
  win.stop();
  vi.useRealTimers();
});

const batch = (path: string, ids: string[]) => ({ type: "messages_batch", pstPath: path, messages: ids.map((id) => summary(id)) });
const ids = () => win.state.pageRows.map((r) => r.id);

// An archive "a.pst" with an Inbox, as an import leaves it.
async function withArchive(): Promise<void> {
  shell.auto = (c) => {
    if (c.request.Command !== "list-folders-streaming") return undefined;
    shell.engine({ type: "folders_batch", pstPath: "a.pst", folders: [
      { is_root: true, name: "a.pst", entry_id: "R", parent_id: "ROOT", count: 0 },
      { is_root: false, name: "Inbox", entry_id: "IN", parent_id: "R", count: 1234 },
    ] });
    return { success: true, pstPath: "a.pst" };
  };
  win.addPendingFiles(["a.pst"]);
  await win.startImport("fast");
  shell.auto = null;
  shell.calls = [];
}

describe("engine lines", () => {
  it("keeps a status until replaced unless it reports completion", () => {
    shell.engine("STATUS: Working on it");
    vi.advanceTimersByTime(10_000);
    expect(win.state.statusText).toBe("Working on it");
    shell.engine("STATUS: Export COMPLETE ");
    vi.advanceTimersByTime(3499);
    expect(win.state.statusText).toBe("Export COMPLETE");
    vi.advanceTimersByTime(1);
    expect(win.state.statusText).toBeNull();
  });

  it("takes down a run's status line when the run ends, and only that", () => {
    for (const which of ["exportBusy", "migrationBusy"] as const) {
      win.setBusy(which, true);
      shell.engine("STATUS: Loading archive index: a.pst");
      shell.engine("STATUS: Creating OLM archive...");
      win.setBusy(which, false);
      expect(win.state.statusText, which).toBeNull();
    }
    win.setBusy("exportBusy", true);
    shell.engine("STATUS: Creating OLM archive...");
    win.showStatus("[Fast Scan] Initializing Forensic Recovery Engine...");  // not the run's
    win.setBusy("exportBusy", false);
    expect(win.state.statusText).toBe("[Fast Scan] Initializing Forensic Recovery Engine...");
    shell.engine("STATUS: Working on it");  // no run: stays
    win.setBusy("exportBusy", false);
    expect(win.state.statusText).toBe("Working on it");
  });

  it("reports progress and completion of a recovery", () => {
    shell.engine({ type: "recovery_progress", scanMode: "deep", percentage: 40, phase: "" });
    expect(win.state).toMatchObject({ recoveryRunning: true, statusText: "[Deep Scan] 40% - Forensic Analysis" });
    shell.engine({ type: "recovery_complete", scanMode: "deep", pstPath: "x.pst", recoveredParts: ["v1", "v2", "v3"], itemsRecovered: 120 });
    expect(win.state).toMatchObject({ recoveryRunning: false, statusText: "[Deep Scan] Recovered 120 items across 3 Outlook-safe PST volumes!" });
    shell.engine({ type: "recovery_complete", scanMode: "fast", pstPath: "x.pst", recoveredParts: ["v1", "v2"] });
    expect(win.state.statusText).toBe("[Fast Scan] Recovered items across 2 Outlook-safe PST volumes!");
    shell.engine({ type: "recovery_error", scanMode: "fast", error: "" });
    expect(win.state.statusText).toBe("[Fast Scan] Recovery error: Failed to recover file");
    shell.engine("PROGRESS_JSON:{broken");
    shell.engine("PROGRESS_JSON:null");
    expect(win.state.statusText).toBe("[Fast Scan] Recovery error: Failed to recover file");
  });
});

describe("pages of a folder", () => {
  it("merges batches that arrive within 35 ms, without duplicates, and pages by total_count", async () => {
    await withArchive();
    win.openFolderFromTree("IN", "a.pst");
    const call = shell.last("list-messages");
    expect(call.request).toMatchObject({ PstPath: "a.pst", FolderName: "IN", IsCorrupt: true, Skip: 0, Take: 500 });
    shell.engine(batch("a.pst", ["1", "2"]));
    vi.advanceTimersByTime(20);
    shell.engine(batch("a.pst", ["2", "3"]));
    expect(ids()).toEqual([]);
    vi.advanceTimersByTime(15);
    expect(ids()).toEqual(["1", "2", "3"]);
    call.resolve({ success: true, count: 3, total_count: 1234 });
    await settle();
    expect(win.state).toMatchObject({ loading: false, totalCount: 1234 });

    win.goToPage(99);  // clamped to the last of 3 pages
    expect(shell.last("list-messages").request).toMatchObject({ Skip: 1000, Take: 500 });
    expect(win.state.pageInput).toBe("3");
  });

  it("drops the reply and the rows of an outdated page; loading ends with the latest", async () => {
    await withArchive();
    win.openFolderFromTree("IN", "a.pst");
    const first = shell.last("list-messages");
    shell.engine(batch("a.pst", ["old1"]));
    win.openFolderFromTree("OTHER", "a.pst");  // a second click before the first reply
    expect(shell.engineCalls("list-messages")).toHaveLength(1);  // waits for the first
    shell.engine(batch("a.pst", ["old2"]));  // still the first request's rows
    first.resolve({ success: true, count: 2, total_count: 2 });
    await settle();
    expect(win.state).toMatchObject({ loading: true, totalCount: 0, pageRows: [] });
    const second = shell.last("list-messages");
    expect(second.request.FolderName).toBe("OTHER");
    shell.engine(batch("a.pst", ["new1"]));
    second.resolve({ success: true, count: 1, total_count: 1 });
    await settle();
    expect(ids()).toEqual(["new1"]);
    expect(win.state).toMatchObject({ loading: false, totalCount: 1, selectedFolder: "OTHER" });
  });

  it("keeps the total when the folder was not found, and shows nothing on an error", async () => {
    await withArchive();
    win.openFolderFromTree("GONE", "a.pst");
    shell.last("list-messages").resolve({ success: true, count: 0 });
    await settle();
    expect(win.state).toMatchObject({ totalCount: 0, loading: false });
  });
});

describe("search", () => {
  it("sends one search after 220 ms of quiet and one clearing search", async () => {
    await withArchive();
    for (const text of ["r", "re", "rep", "repo"]) {
      win.setSearchText(text);
      vi.advanceTimersByTime(100);
    }
    expect(shell.engineCalls("search-messages")).toHaveLength(0);
    expect(win.state.searching).toBe(true);
    vi.advanceTimersByTime(120);
    const calls = shell.engineCalls("search-messages");
    expect(calls).toHaveLength(1);
    expect(calls[0].request).toMatchObject({ PstPath: "a.pst", FolderName: "__ALL__", Query: "repo", Take: 1000, IsCorrupt: true });
    calls[0].resolve([summary("s1"), summary("s2")]);
    await settle();
    expect(win.state.searchResults.map((r) => r.id)).toEqual(["s1", "s2"]);
    expect(win.state.searching).toBe(false);

    win.setSearchText("  ");
    const clear = shell.engineCalls("search-messages");
    expect(clear).toHaveLength(2);
    expect(clear[1].request).toMatchObject({ Query: "", Take: 0 });
    expect(win.state.searchResults).toEqual([]);
  });

  it("drops the reply of an outdated search", async () => {
    await withArchive();
    win.setSearchText("first");
    vi.advanceTimersByTime(220);
    const first = shell.last("search-messages");
    win.setSearchText("second");
    vi.advanceTimersByTime(220);
    const second = shell.last("search-messages");
    second.resolve([summary("new")]);
    first.resolve([summary("old")]);
    await settle();
    expect(win.state.searchResults.map((r) => r.id)).toEqual(["new"]);
  });
});

describe("reading pane", () => {
  async function withPage(): Promise<void> {
    await withArchive();
    win.openFolderFromTree("IN", "a.pst");
    shell.engine(batch("a.pst", ["m1", "m2"]));
    shell.last("list-messages").resolve({ success: true, count: 2, total_count: 2 });
    await settle();
  }

  it("shows the reply of the item opened last", async () => {
    await withPage();
    win.openItem("m1");
    const first = shell.last("get-message");
    win.openItem("m2");
    shell.last("get-message").resolve({ subject: "second", is_read: true });
    first.resolve({ subject: "first", is_read: true });
    await settle();
    expect(win.state.detail?.subject).toBe("second");
    win.openItem("m1");
    shell.last("get-message").resolve({ error: "Message not found: m1" });
    await settle();
    expect(win.state.detail).toBeNull();
    expect(win.state.selectedItem).toBe("m1");
  });

  it("marks read and unread, keeping a local override only when the engine did not persist it", async () => {
    await withPage();
    win.openItem("m1");
    shell.last("get-message").resolve({ subject: "s", is_read: true });
    await settle();
    const toggled = win.toggleRead();
    expect(win.state.pageRows[0].is_read).toBe(false);
    expect(shell.last("set-read-status").request).toMatchObject({ PstPath: "a.pst", EntryId: "m1", IsRead: false, IsCorrupt: true });
    shell.last("set-read-status").resolve({ success: true, is_read: false, persisted: true });
    await toggled;
    expect(JSON.parse(storage.getItem(OVERRIDES_KEY)!)).toEqual({});

    const again = win.toggleRead();
    shell.last("set-read-status").reject(new Error("channel closed"));
    await again;
    expect(JSON.parse(storage.getItem(OVERRIDES_KEY)!)).toEqual({ "a.pst::m1": true });
    expect(win.state.detail?.is_read).toBe(true);

    // A restart reads the map back into the rows.
    const next = new MainWindow(shell, storage);
    next.start();
    shell.engine(batch("a.pst", []));
    expect(next.readOverrideMap()).toEqual({ "a.pst::m1": true });
    next.stop();
  });
});

describe("import runs", () => {
  it("stops at the first failure and keeps the failed file and the ones after it", async () => {
    shell.auto = (c) => {
      if (c.request.Command !== "list-folders-streaming") return undefined;
      if (c.request.PstPath === "b.pst") return { error: "invalid data or format: not a PST" };
      shell.engine({ type: "folders_batch", pstPath: c.request.PstPath, folders: [{ is_root: true, name: c.request.PstPath, entry_id: "R", parent_id: "ROOT" }] });
      return { success: true };
    };
    win.addPendingFiles(["a.pst", "b.pst", "a.pst", "", "c.pst"]);
    expect(win.state.pendingFiles).toEqual(["a.pst", "b.pst", "c.pst"]);
    await win.startImport("deep");
    expect(shell.engineCalls("list-folders-streaming").map((c) => [c.request.PstPath, c.request.ScanMode, c.request.IsCorrupt])).toEqual([
      ["a.pst", "deep", true],
      ["b.pst", "deep", true],
    ]);
    expect(win.state.pendingFiles).toEqual(["b.pst", "c.pst"]);
    expect(win.state.importError).toBe("invalid data or format: not a PST");
    expect(win.state.archives.map((a) => a.id)).toEqual(["a.pst"]);  // no placeholder left behind
    expect(win.state.statusText).toBe("[Deep Scan] Import error: invalid data or format: not a PST");
    expect(win.state.selectedArchive).toBe("a.pst");
    expect(win.state.dialogs.import).toBe(false);

    // Opened again from the toolbar, the dialog shows why the import stopped;
    // a drop of further files starts afresh.
    win.openDialog("import");
    expect(win.state).toMatchObject({ importError: "invalid data or format: not a PST", dialogs: { import: true } });
    shell.auto = (c) => (c.command === "scan_paths_for_pst_files" ? ["/d/x.pst"] : undefined);
    await win.importDroppedPaths(["/d"]);
    expect(win.state.importError).toBeNull();
  });

  it("reopens the Import dialog when the drive is full, and registers further volumes", async () => {
    shell.auto = (c) => {
      if (c.request.Command !== "list-folders-streaming") return undefined;
      const path = c.request.PstPath;
      if (path === "full.pst") return { error: "Your C: drive is full. Please clear some space to save temporary scan data." };
      if (path === "big.pst") {
        shell.engine({ type: "recovery_complete", scanMode: "fast", pstPath: "big.pst", recoveredParts: ["v1.pst", "v2.pst", "v3.pst"], itemsRecovered: 9 });
        shell.engine({ type: "folders_batch", pstPath: "big.pst", folders: [{ is_root: true, name: "big.pst", entry_id: "R", parent_id: "ROOT" }] });
      } else {
        shell.engine({ type: "folders_batch", pstPath: path, folders: [{ is_root: true, name: path, entry_id: "V", parent_id: "ROOT" }] });
      }
      return { success: true };
    };
    win.addPendingFiles(["big.pst"]);
    await win.startImport("fast");
    expect(shell.engineCalls("list-folders-streaming").map((c) => [c.request.PstPath, c.request.IsCorrupt])).toEqual([
      ["big.pst", true], ["v2.pst", false], ["v3.pst", false],
    ]);
    expect(win.state.archives.map((a) => [a.id, a.isCorrupt])).toEqual([["big.pst", true], ["v2.pst", undefined], ["v3.pst", undefined]]);
    expect(win.state.statusText).toBe("[Fast Scan] Successfully loaded all 3 recovered PST volumes!");

    win.addPendingFiles(["full.pst"]);
    await win.startImport("fast");
    expect(win.state.dialogs.import).toBe(true);
    expect(win.state.importError).toMatch(/drive is full/);
    expect(win.state.statusText).toMatch(/^Your C: drive is full/);
  });

  it("cancels: the running file fails with the engine's text and the rest stay pending", async () => {
    win.addPendingFiles(["a.pst", "b.pst"]);
    const run = win.startImport("fast");
    expect(win.state.archives[0]).toMatchObject({ id: "a.pst", rootId: "temp_loading", name: "a.pst", expanded: true });
    void win.cancelRecovery();
    expect(win.state.statusText).toBe("[Fast Scan] Cancelling PST/OST recovery...");
    expect(shell.calls.some((c) => c.command === "cancel_command")).toBe(true);
    shell.last("list-folders-streaming").resolve({ error: "Recovery cancelled by user" });
    await run;
    expect(win.state.pendingFiles).toEqual(["a.pst", "b.pst"]);
    expect(win.state.statusText).toBe("[Fast Scan] PST/OST recovery cancelled.");
    expect(win.state.importError).toBe("Recovery cancelled by user");
    expect(win.state.archives).toEqual([]);
    expect(win.state.loading).toBe(false);
  });
});

describe("archives and drops", () => {
  it("removing the selected archive selects the next and empties the panes", async () => {
    await withArchive();
    shell.engine({ type: "folders_batch", pstPath: "b.pst", folders: [{ is_root: true, name: "b.pst", entry_id: "S", parent_id: "ROOT" }] });
    win.flushFolders();
    win.openFolderFromTree("IN", "a.pst");
    shell.engine(batch("a.pst", ["m1"]));
    shell.last("list-messages").resolve({ success: true, count: 1, total_count: 1 });
    await settle();
    win.removeArchive("b.pst");  // not selected: nothing else changes
    expect(ids()).toEqual(["m1"]);
    win.removeArchive("a.pst");
    expect(shell.last("remove-pst").request).toEqual({ Command: "remove-pst", PstPath: "a.pst" });
    expect(win.state).toMatchObject({ archives: [], selectedArchive: null, selectedFolder: null, pageRows: [], totalCount: 0, pageInput: "1" });
  });

  it("imports dropped paths through the file finder", async () => {
    win.addPendingFiles(["/d/a.pst"]);
    shell.auto = (c) => (c.command === "scan_paths_for_pst_files" ? ["/d/a.pst", "/d/b.ost"] : undefined);
    shell.emit("drag-drop", { paths: ["/d"] });
    await settle();
    expect(win.state.pendingFiles).toEqual(["/d/a.pst", "/d/b.ost"]);
    expect(win.state.dialogs.import).toBe(true);
    expect(win.state.statusText).toBe("Added 2 files. Select Scan Mode to start.");
    shell.auto = () => [];
    await win.importDroppedPaths(["/empty"]);
    expect(win.state.statusText).toBe("No .pst or .ost files were found in the dropped item(s).");
    expect(win.state.droppedScanRunning).toBe(false);
  });
});

describe("scan snapshots", () => {
  it("saves every shown archive and loads a snapshot's archives as recovered ones", async () => {
    await withArchive();
    shell.auto = (c) => (c.command === "plugin:dialog|save" ? "/out/Recovery_Scan.qxscan" : undefined);
    const saving = win.saveScan();
    await settle();
    const save = shell.last("save-scan-info");
    expect(save.request).toMatchObject({ PstPath: "a.pst", SavePath: "/out/Recovery_Scan.qxscan" });
    expect(JSON.parse(save.request.Query)).toEqual({ pstPaths: ["a.pst"] });
    expect(win.state).toMatchObject({ loading: true, recoveryRunning: true });
    save.resolve({ success: true });
    await saving;
    expect(win.state).toMatchObject({ loading: false, statusText: "Successfully saved encrypted scan info (.qxscan)!" });

    win.removeArchive("a.pst");
    shell.auto = (c) => (c.command === "plugin:dialog|open" ? ["/in/s.qxscan"] : undefined);
    const loading = win.loadScan();
    await settle();
    const load = shell.last("load-scan-info");
    expect(load.request).toMatchObject({ PstPath: "/in/s.qxscan" });
    shell.engine({ type: "folders_batch", pstPath: "x.pst", folders: [{ is_root: true, name: "x.pst", entry_id: "R", parent_id: "ROOT" }] });
    load.resolve({ success: true, loadedFiles: [{ pstPath: "x.pst", scanMode: "deep" }, { other: 1 }] });
    await loading;
    expect(win.state.archives.map((a) => [a.id, a.isCorrupt, a.scanMode])).toEqual([["x.pst", true, "deep"]]);
    expect(win.state.selectedArchive).toBe("x.pst");

    const failed = win.loadScan();
    await settle();
    shell.last("load-scan-info").resolve({ error: "Snapshot load cancelled" });
    await failed;
    expect(win.state.statusText).toBe("[Load Scan Info] Cancelled.");
  });
});

