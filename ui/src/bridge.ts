// The shell's global script interface, injected by both shells into every
// page: window.__QX_SHELL__ = { invoke, listen }. The splash page uses it;
// the main page carries its own copy of the client in its bundle.
import { invoke, listen, shellClient } from "./shell";

// Connect at once, so that events sent before the page's first call arrive.
shellClient();
(window as any).__QX_SHELL__ = { invoke, listen };
