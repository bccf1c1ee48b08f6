// The toolbar: Import, Convert, Migrate, the scan snapshot pair, the search
// box, Filter, Help and Info.
import { isBusy, type MainState, type MainWindow } from "../store/main_window";
import { Search } from "./glyphs";

function BigButton(props: { icon: string; label: string; title?: string; disabled?: boolean; onClick: () => void; small?: boolean }) {
  return (
    <button
      class={`tool-button ${props.small ? "tool-button-small" : ""}`}
      title={props.title ?? props.label}
      disabled={props.disabled}
      onClick={props.onClick}
    >
      <img src={props.icon} alt="" />
      <span>{props.label}</span>
    </button>
  );
}

export function Toolbar({ win, state }: { win: MainWindow; state: MainState }) {
  const hasArchive = win.shown.length > 0;
  const busy = isBusy(state);
  const filters = win.activeFilterCount();
  return (
    <div
      class="toolbar"
      data-drag-region=""
      onMouseDown={(e) => {
        // Outside its controls the toolbar moves the window, like the title bar.
        if (e.button === 0 && !(e.target as HTMLElement).closest("button, input, label")) win.windowCommand("start_dragging");
      }}
    >
      <BigButton icon="/import.svg" label="Import" onClick={() => win.openDialog("import")} />
      <BigButton icon="/convert.svg" label="Convert" disabled={!hasArchive} onClick={() => win.openDialog("export")} />
      <BigButton icon="/migrate.svg" label="Migrate" title="Migrate" disabled={!hasArchive} onClick={() => win.openDialog("migrate")} />
      <div class="toolbar-separator" />
      <div class="scan-buttons">
        <button class="scan-button" title="Save encrypted scan info (.qxscan)" disabled={!hasArchive || busy} onClick={() => win.saveScan()}>
          <img src="/save-scan.svg" alt="" />
          <span>Save Scan</span>
        </button>
        <button class="scan-button" title="Load encrypted scan info (.qxscan)" disabled={busy} onClick={() => win.loadScan()}>
          <img src="/load-scan.svg" alt="" />
          <span>Load Scan</span>
        </button>
      </div>
      <div class="toolbar-middle">
        <label class="search-box">
          <Search size={13} class="search-icon" />
          <input
            type="search"
            placeholder="Search items..."
            aria-label="Search items"
            value={state.searchText}
            onInput={(e) => win.setSearchText((e.target as HTMLInputElement).value)}
          />
        </label>
        <button
          class={`filter-button ${filters > 0 ? "is-active" : ""}`}
          title="Filter Items (Date, Attachments, Sender, Type, Size...)"
          onClick={() => win.openDialog("filter")}
        >
          <img src="/filter.svg" alt="" />
          <span>Filter</span>
          {filters > 0 ? <span class="filter-badge">{filters}</span> : null}
        </button>
      </div>
      <BigButton icon="/help.svg" label="Help" small onClick={() => win.openDialog("help")} />
      <BigButton icon="/info.svg" label="Info" small onClick={() => win.openDialog("about")} />
    </div>
  );
}
