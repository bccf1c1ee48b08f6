// The main window's page: the application view on the shell's channel.
import "./main_window.css";
import { render, h } from "preact";
import { invoke, listen } from "./shell";
import { MainWindow } from "./store/main_window";
import { App } from "./views/app";

const shell = { invoke, listen };
const win = new MainWindow(shell);
win.start();
// The view's own state is reachable for end-to-end probes and the console.
(window as any).__QX_MAIN__ = win;
render(h(App, { win, shell }), document.getElementById("app")!);
window.addEventListener("pagehide", () => win.stop());
