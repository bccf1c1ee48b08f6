import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeShell, settle } from "../testing/fake_shell";
import { ExportDialogStore, defaultExportOptions, exportQuery, exportSources, folderNames, type ExportInputs } from "./export_dialog";
import { RunLines, parseProgress } from "./run_lines";

let shell: FakeShell;
let store: ExportDialogStore;
let busy: boolean[];
let inputs: ExportInputs;

beforeEach(() => {
  vi.useFakeTimers();
  shell = new FakeShell();
  busy = [];
  inputs = { selectedPath: "/data/a.pst", selectedCorrupt: true, selectedFolders: [], loaded: [{ path: "/data/a.pst", isCorrupt: true, name: "a.pst" }] };
  store = new ExportDialogStore(shell, () => inputs, (b) => busy.push(b), () => "Europe/Berlin");
  store.start(Promise.resolve("/home/u/Desktop/"));
});
afterEach(() => {
  store.stop();
  vi.useRealTimers();
});

const query = (call = shell.last("export-pst")) => JSON.parse(call.request.Query);

describe("the export request", () => {
  it("carries every option in its options text", () => {
    const o = { ...defaultExportOptions(), format: "mbox" as const, excludeDuplicates: true, removeEmptyFolders: true, specificFolders: true, chosenFolders: ["Inbox", "Sent"], attachments: "only" as const, dateFormat: "ISO" as const, dateRange: true, split: true, splitSize: "", splitUnit: "MB" as const };
    const sources = exportSources(o, inputs);
    expect(exportQuery(o, sources, false, "UTC")).toEqual({
      excludeDuplicates: true, preserveFolderStructure: true, emptyFolders: false, specificFolders: ["Inbox", "Sent"],
      excludeAttachments: false, exportOnlyAttachments: true, dateFormat: "ISO", startDate: "", endDate: "",
      splitPstMbox: true, splitSize: "", splitUnit: "MB", singlePdf: false, pstPaths: ["/data/a.pst"], incrementalBackup: true, timezone: "UTC",
    });
    const plain = exportQuery(defaultExportOptions(), sources, true, "UTC");
    expect(plain).toMatchObject({ specificFolders: [], startDate: null, endDate: null, splitPstMbox: false, splitSize: null, splitUnit: null, incrementalBackup: false, excludeAttachments: false });
  });

  it("turns off splitting and the single PDF when the format no longer offers them", () => {
    const cases: Array<[string, Record<string, unknown>, string, Record<string, unknown>]> = [
      ["pdf", { singlePdf: true }, "eml", { singlePdf: false }],
      ["mbox", { split: true }, "csv", { splitPstMbox: false, splitSize: null, splitUnit: null }],
      ["pdf", { singlePdf: true }, "pdf", { singlePdf: true }],
      ["pst", { split: true }, "olm", { splitPstMbox: true, splitSize: "1", splitUnit: "GB" }],
    ];
    for (const [first, patch, then, expected] of cases) {
      store.setOptions({ ...defaultExportOptions(), format: first as any });
      store.setOptions(patch);
      store.setOptions({ format: then as any });
      expect(exportQuery(store.options, exportSources(store.options, inputs), false, "UTC"), `${first} -> ${then}`).toMatchObject(expected);
    }
  });

  it("takes every loaded archive only when asked and more than one is loaded", () => {
    inputs.loaded = [
      { path: "/x/b.pst", isCorrupt: false, name: "b.pst" },
      { path: "", isCorrupt: false, name: "none" },
      { path: "/x/c.ost", isCorrupt: true, name: "c.ost" },
    ];
    const o = { ...defaultExportOptions(), allLoaded: true };
    expect(exportSources(o, inputs).map((s) => s.path)).toEqual(["/x/b.pst", "", "/x/c.ost"]);
    expect(exportQuery(o, exportSources(o, inputs), false, "").pstPaths).toEqual(["/x/b.pst", "/x/c.ost"]);
    expect(exportSources({ ...o, allLoaded: false }, inputs)).toEqual([{ path: "/data/a.pst", isCorrupt: true, name: "a.pst" }]);
    inputs.loaded = inputs.loaded.slice(0, 1);
    expect(exportSources(o, inputs)[0].path).toBe("/data/a.pst");
    expect(exportSources(o, { ...inputs, selectedPath: null })[0].name).toBe("Unknown");
  });

  it("lists folder names depth first, a repeated name twice", () => {
    const node = (name: string, children: any[] = []) => ({ id: name, name, count: 0, children });
    expect(folderNames([node("Inbox", [node("A", [node("Deep")]), node("B")]), node("A")])).toEqual(["Inbox", "A", "Deep", "B", "A"]);
  });
});

describe("a run", () => {
  it("asks about an unfinished export before sending anything", async () => {
    await settle();
    expect(store.options.destination).toBe("/home/u/Desktop/QX-export");
    shell.auto = (c) => (c.command === "check_file_exists" ? true : undefined);
    shell.engine("STATUS: earlier line");
    await store.startExport();
    expect(shell.calls.find((c) => c.command === "check_file_exists")!.args.path).toBe("/home/u/Desktop/QX-export/.incremental_export_history.log");
    expect(shell.engineCalls("export-pst")).toHaveLength(0);
    expect(store.run.incompleteFound).toBe(true);

    // Resume Export keeps the log and asks for the incremental run.
    shell.auto = null;
    const resumed = store.startExport({ resume: true });
    await settle();
    expect(store.lines.log.lines()).toEqual(["STATUS: earlier line"]);
    const request = shell.last("export-pst").request;
    expect(request).toMatchObject({ PstPath: "/data/a.pst", IsCorrupt: true, SavePath: "/home/u/Desktop/QX-export", FolderName: "pst" });
    expect(query().incrementalBackup).toBe(true);
    expect(query().timezone).toBe("Europe/Berlin");
    shell.last("export-pst").resolve({ success: true });
    await resumed;
    expect(store.lines.status).toBe("Export Completed Successfully");
    expect(shell.calls.some((c) => c.command === "open_folder" && c.args.path === "/home/u/Desktop/QX-export")).toBe(true);

    // Start Fresh empties the log and sends incrementalBackup false.
    const fresh = store.startExport({ fresh: true });
    await settle();
    expect(store.lines.log.length).toBe(0);
    expect(query().incrementalBackup).toBe(false);
    shell.last("export-pst").resolve({ error: "disk on fire" });
    await fresh;
    expect(store.lines.status).toBe("Export Error: disk on fire");
    expect(busy).toEqual([true, false, true, false]);
  });

  it("reports a run that finished before its pause took effect as complete, with nothing to resume", async () => {
    shell.auto = (c) => (c.command === "check_file_exists" ? false : c.command === "cancel_command" ? null : undefined);
    const run = store.startExport();
    await settle();
    shell.engine("PROGRESS:99|9|10");
    await store.pause();
    shell.last("export-pst").resolve({ success: true });
    await run;
    expect(store.lines.status).toBe("Export Completed Successfully");
    expect(store.run).toMatchObject({ paused: false, stopped: false, running: false });
    expect(shell.calls.some((c) => c.command === "open_folder")).toBe(true);
  });

  it("pauses, keeps the log and percent, and resumes without asking", async () => {
    shell.auto = (c) => (c.command === "check_file_exists" ? false : c.command === "cancel_command" ? null : undefined);
    const first = store.startExport();
    await settle();
    shell.engine("PROGRESS:40|4|10");
    shell.engine("STATUS: Exporting Inbox");
    await store.pause();
    expect(shell.calls.filter((c) => c.command === "cancel_command")).toHaveLength(1);
    shell.last("export-pst").resolve({ error: "Operation cancelled" });
    await first;
    expect(store.lines.status).toBe("Paused. Click Resume to continue.");
    expect(store.run).toMatchObject({ paused: true, running: false });

    const checks = shell.calls.filter((c) => c.command === "check_file_exists").length;
    const second = store.startExport({ resume: true });
    await settle();
    expect(shell.calls.filter((c) => c.command === "check_file_exists")).toHaveLength(checks);
    expect(store.lines.log.lines()).toEqual(["STATUS: Exporting Inbox"]);
    expect([store.lines.percent, store.lines.processed, store.lines.total]).toEqual([40, 4, 10]);
    expect(query().incrementalBackup).toBe(true);

    // Stop: the panel closes at once, the late reply changes nothing.
    await store.stopRun();
    expect(store.run.running).toBe(false);
    expect(store.lines.percent).toBeNull();
    shell.last("export-pst").resolve({ error: "Operation cancelled" });
    await second;
    expect(store.lines.status).toBe("");
  });

  it("a paused run's reply does not end a newer run", async () => {
    shell.auto = (c) => (c.command === "cancel_command" ? null : undefined);
    const first = store.startExport({ fresh: true });
    await settle();
    await store.pause();
    const second = store.startExport({ resume: true });
    await settle();
    shell.engineCalls("export-pst")[0].resolve({ error: "cancelled" });
    await first;
    expect(store.run.running).toBe(true);
    shell.last("export-pst").resolve({ success: true });
    await second;
    expect(store.run.running).toBe(false);
    expect(store.lines.status).toBe("Export Completed Successfully");
  });

  it("keeps the final status of a run once it is over, whatever lines come after", async () => {
    shell.auto = (c) => (c.command === "check_file_exists" ? false : c.command === "cancel_command" ? null : undefined);
    for (const [reply, outcome] of [
      [{ success: true }, "Export Completed Successfully"],
      [{ error: "disk on fire" }, "Export Error: disk on fire"],
    ] as const) {
      const run = store.startExport();
      await settle();
      expect(store.run.outcome).toBeNull();
      shell.engine("STATUS: Creating OLM archive: a.olm");
      shell.last("export-pst").resolve(reply);
      await run;
      shell.engine("STATUS: Loading archive index: b.pst");  // another job's line
      expect(store.run).toMatchObject({ running: false, outcome });
    }
    await store.stopRun();
    expect(store.run.outcome).toBeNull();
  });

  it("saves the log lines to the chosen file", async () => {
    shell.engine("one");
    shell.engine("two");
    shell.auto = (c) => (c.command === "plugin:dialog|save" ? "/tmp/log.txt" : c.command === "plugin:fs|write_text_file" ? null : undefined);
    await store.saveLog();
    const save = shell.calls.find((c) => c.command === "plugin:dialog|save")!;
    expect(save.args.defaultPath).toMatch(/^Export_Log_\d+\.txt$/);
    expect(save.args.filters).toEqual([{ name: "Text Document", extensions: ["txt"] }]);
    expect(shell.calls.find((c) => c.command === "plugin:fs|write_text_file")!.args).toEqual({ path: "/tmp/log.txt", contents: "one\ntwo" });
  });
});

describe("engine-log lines", () => {
  it("keeps the newest 2,000 lines, cut to 2,000 characters, and reads only three-part PROGRESS lines", () => {
    const lines = new RunLines();
    for (let i = 0; i < 2001; i++) lines.handle(`line ${i}`);
    expect(lines.log.length).toBe(2000);
    expect(lines.log.lines()[0]).toBe("line 1");
    lines.handle("x".repeat(70_000));
    expect(lines.status.length).toBe(2000);
    for (const bad of ["PROGRESS:1|2", "PROGRESS:1|2|3|4", "PROGRESS:a|b|c"]) expect(lines.handle(bad)).toBe(false);
    expect(lines.percent).toBeNull();
    expect(parseProgress("PROGRESS:55|11|20")).toEqual([55, 11, 20]);
    expect(lines.log.lines().some((l) => l.startsWith("PROGRESS:"))).toBe(false);
  });

  it("redraws at most once per frame during a flood", () => {
    let draws = 0;
    store.subscribe(() => draws++);
    for (let i = 0; i < 5000; i++) shell.engine(`STATUS: item ${i}`);
    expect(draws).toBe(0);
    vi.advanceTimersByTime(20);
    expect(draws).toBe(1);
    expect(store.lines.status).toBe("STATUS: item 4999");
  });
});
