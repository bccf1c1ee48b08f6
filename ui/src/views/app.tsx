// The main window: title bar, toolbar, the three resizable panes, the status
// toast, the drop overlay and the dialogs.
import { useEffect, useReducer, useRef, useState } from "preact/hooks";
import type { ShellApi } from "../engine";
import type { MainWindow } from "../store/main_window";
import type { DialogStores } from "../store/dialog_stores";
import { ArchiveTree } from "./archive_tree";
import { ExportDialog } from "./export_dialog";
import { MigrateDialog } from "./migrate_dialog";
import { AttachmentPreview } from "./attachment_preview";
import { FilterDialog } from "./filter_dialog";
import { HelpDialog } from "./help_dialog";
import { ImportDialog } from "./import_dialog";
import { MessageList } from "./message_list";
import { ReadingPane } from "./reading_pane";
import { DropOverlay, StatusToast } from "./status_toast";
import { QuitDialog, TitleBar } from "./title_bar";
import { Toolbar } from "./toolbar";
import { AboutDialog, UpdateDialog } from "./update_dialogs";

export const TREE_WIDTH = { start: 250, min: 150, max: 500 };
export const LIST_WIDTH = { start: 320, min: 245, max: 600 };

function useStore(win: MainWindow) {
  const [, redraw] = useReducer((n: number, _: number) => n + 1, 0);
  useEffect(() => win.subscribe(() => redraw(0)), [win]);
  return win.state;
}

// Grab areas along the frameless window's edges and corners.
const EDGES = ["n", "s", "e", "w", "ne", "nw", "se", "sw"];
function ResizeEdges({ win }: { win: MainWindow }) {
  return (
    <>
      {EDGES.map((edge) => (
        <div key={edge} class="resize-edge" data-edge={edge} onMouseDown={(e) => e.button === 0 && win.resizeWindow(edge)} />
      ))}
    </>
  );
}

function Divider({ onPress, label }: { onPress: (x: number) => void; label: string }) {
  return (
    <div
      class="divider"
      role="separator"
      aria-orientation="vertical"
      aria-label={label}
      onMouseDown={(e) => {
        if (e.button !== 0) return;
        e.preventDefault();
        onPress(e.clientX);
      }}
    />
  );
}

export function App({ win, shell, stores }: { win: MainWindow; shell: ShellApi; stores?: DialogStores }) {
  const state = useStore(win);
  const [tree, setTree] = useState(TREE_WIDTH.start);
  const [list, setList] = useState(LIST_WIDTH.start);
  const [resizing, setResizing] = useState(false);
  const depth = useRef(0);

  const startResize = (which: "tree" | "list") => (x: number) => {
    const range = which === "tree" ? TREE_WIDTH : LIST_WIDTH;
    const from = which === "tree" ? tree : list;
    const set = which === "tree" ? setTree : setList;
    setResizing(true);
    document.body.style.cursor = "col-resize";
    const move = (e: MouseEvent) => set(Math.min(range.max, Math.max(range.min, from + e.clientX - x)));
    const up = () => {
      setResizing(false);
      document.body.style.cursor = "";
      document.removeEventListener("mousemove", move);
      document.removeEventListener("mouseup", up);
    };
    document.addEventListener("mousemove", move);
    document.addEventListener("mouseup", up);
  };

  const onDragEnter = (e: DragEvent) => {
    e.preventDefault();
    depth.current += 1;
    if (e.dataTransfer && e.dataTransfer.items.length > 0) win.setDragOverlay(true);
  };
  const onDragLeave = (e: DragEvent) => {
    e.preventDefault();
    depth.current -= 1;
    if (depth.current <= 0) {
      depth.current = 0;
      win.setDragOverlay(false);
    }
  };
  const onDrop = (e: DragEvent) => {
    e.preventDefault();
    win.setDragOverlay(false);
    depth.current = 0;
    const files = Array.from(e.dataTransfer?.files ?? []);
    const names = files.map((f) => (f as File & { path?: string }).path || f.name).filter(Boolean);
    win.onPageDrop(names);
  };

  const selected = win.selectedRecord();
  return (
    <div
      class="app-frame"
      onDragEnter={onDragEnter}
      onDragLeave={onDragLeave}
      onDragOver={(e) => e.preventDefault()}
      onDrop={onDrop}
    >
      <TitleBar win={win} />
      <Toolbar win={win} state={state} />
      <div class={`panes ${resizing ? "is-resizing" : ""}`}>
        <div class="tree-pane" style={{ width: `${tree}px` }}>
          <ArchiveTree state={state} win={win} />
        </div>
        <Divider label="Resize the archive tree" onPress={startResize("tree")} />
        <div class="list-pane" style={{ width: `${list}px` }}>
          <MessageList state={state} win={win} />
        </div>
        <Divider label="Resize the message list" onPress={startResize("list")} />
        <div class="read-pane">
          <ReadingPane state={state} win={win} resizing={resizing} />
        </div>
      </div>
      <StatusToast state={state} win={win} />
      {state.dragOverlay ? <DropOverlay /> : null}
      <ImportDialog shell={shell} state={state} win={win} />
      <FilterDialog state={state} win={win} />
      {stores ? <ExportDialog shell={shell} state={state} win={win} store={stores.exportStore} /> : null}
      {stores ? <MigrateDialog state={state} win={win} store={stores.migrateStore} /> : null}
      <HelpDialog state={state} win={win} />
      <AttachmentPreview
        shell={shell}
        attachment={state.previewAttachment}
        pstPath={state.selectedArchive}
        entryId={state.selectedItem}
        isCorrupt={selected?.isCorrupt}
        onClose={() => win.setPreviewAttachment(null)}
      />
      <AboutDialog shell={shell} updates={win.updates} isOpen={state.dialogs.about} onClose={() => win.closeDialog("about")} />
      <UpdateDialog updates={win.updates} isOpen={state.dialogs.update} onClose={() => win.closeDialog("update")} />
      {state.dialogs.quit ? <QuitDialog win={win} /> : null}
      <ResizeEdges win={win} />
    </div>
  );
}
