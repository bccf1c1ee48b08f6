// The main window's shell: the title bar drawn by the page (drag region and
// window buttons), the work area, and the status line fed by engine-log.
import { invoke, listen } from "./shell";
import { statusFromEngineLine } from "./engine_lines";

const TITLE = "QX Vantrel PST/OST Recovery Tool";

function el<K extends keyof HTMLElementTagNameMap>(tag: K, className: string, text?: string): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function windowButton(label: string, title: string, command: string, extra = ""): HTMLButtonElement {
  const button = el("button", `titlebar-button ${extra}`.trim(), label);
  button.title = title;
  button.dataset.command = command;
  button.addEventListener("mousedown", (e) => e.stopPropagation());
  button.addEventListener("click", () => {
    invoke(command).catch((e) => console.error(`${title} failed:`, e));
  });
  return button;
}

function buildTitleBar(): HTMLElement {
  const bar = el("header", "titlebar");
  bar.dataset.dragRegion = "";
  const logo = el("img", "titlebar-logo");
  logo.src = "/icon.png";
  logo.alt = "";
  bar.append(logo, el("div", "titlebar-title", TITLE));
  const buttons = el("div", "titlebar-buttons");
  buttons.append(
    windowButton("\u2013", "Minimize", "plugin:window|minimize"),
    windowButton("\u25A1", "Maximize", "plugin:window|toggle_maximize"),
    windowButton("\u00D7", "Close", "plugin:window|close", "close"),
  );
  bar.append(buttons);
  bar.addEventListener("mousedown", (e) => {
    if (e.button !== 0) return;
    if (e.detail === 2) invoke("plugin:window|toggle_maximize").catch(() => {});
    else invoke("plugin:window|start_dragging").catch(() => {});
  });
  return bar;
}

function buildResizeEdges(): HTMLElement[] {
  return ["n", "s", "e", "w", "ne", "nw", "se", "sw"].map((edge) => {
    const handle = el("div", "resize-edge");
    handle.dataset.edge = edge;
    handle.addEventListener("mousedown", (e) => {
      if (e.button === 0) invoke("plugin:window|start_resize_dragging", { edge }).catch(() => {});
    });
    return handle;
  });
}

function mount(root: HTMLElement): void {
  const frame = el("div", "app-frame");
  const workspace = el("main", "workspace", "Import a PST or OST archive to begin.");
  const status = el("footer", "statusbar", "Ready");
  status.id = "status-line";
  frame.append(buildTitleBar(), workspace, status);
  root.append(frame, ...buildResizeEdges());

  listen<string>("engine-log", (line) => {
    const text = statusFromEngineLine(line);
    if (text !== null) status.textContent = text;
  });
}

mount(document.getElementById("app")!);
