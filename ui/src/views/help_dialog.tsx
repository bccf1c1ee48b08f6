// The Help dialog: five sections, the chosen one kept for the run.
import { useState } from "preact/hooks";
import type { MainState, MainWindow } from "../store/main_window";

const SECTIONS: Array<[string, string]> = [
  ["getting_started", "Getting Started"],
  ["importing", "Importing PST / OST Files"],
  ["exporting", "Exporting Items"],
  ["migration", "Client Migration"],
  ["troubleshooting", "Troubleshooting"],
];

export function sectionHeading(id: string): string {
  const text = id.replace("_", " ");
  return text.charAt(0).toUpperCase() + text.slice(1);
}

export function HelpDialog({ state, win }: { state: MainState; win: MainWindow }) {
  const [section, setSection] = useState("getting_started");
  if (!state.dialogs.help) return null;
  return (
    <div class="dialog-overlay dialog-overlay-light">
      <div class="dialog-panel" role="dialog" aria-modal="true" aria-label="Help & Documentation" style={{ width: "700px", maxWidth: "96vw" }}>
        <div class="dialog-header">
          <img src="/help.svg" alt="" />
          <div class="dialog-title">Help &amp; Documentation</div>
          <button class="dialog-close" aria-label="Close dialog" onClick={() => win.closeDialog("help")}>
            ×
          </button>
        </div>
        <div class="help-body">
          <div class="help-nav">
            {SECTIONS.map(([id, label]) => (
              <button key={id} class={section === id ? "is-on" : ""} onClick={() => setSection(id)}>
                {label}
              </button>
            ))}
          </div>
          <div class="help-content selectable">
            {section === "getting_started" ? (
              <>
                <h3>Getting Started</h3>
                <p>
                  Welcome to QX Vantrel PST/OST Recovery Tool. This application allows you to recover, repair, view, export, and
                  migrate your corrupt or damaged Outlook PST/OST data files.
                </p>
                <p>
                  To begin, simply use the <b>Import</b> button in the toolbar to add your PST or OST file, choose Fast Scan or Deep
                  Scan, and start recovery.
                </p>
              </>
            ) : (
              <>
                <h3>{sectionHeading(section)}</h3>
                <p>
                  Documentation for this section is currently being updated. Please refer to our online knowledge base for the most
                  recent guides.
                </p>
              </>
            )}
          </div>
        </div>
      </div>
    </div>
  );
}
