import { invoke } from "./core.js";

export const getVersion = () => invoke("plugin:app|version");
export const getName = () => invoke("plugin:app|name");
export const getIdentifier = () => invoke("plugin:app|identifier");
export const getShellVersion = () => invoke("plugin:app|shell_version");
export const getBundleType = () => invoke("plugin:app|bundle_type");
