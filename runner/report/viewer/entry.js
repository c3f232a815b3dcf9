// What the results page's script uses of NiiVue; esbuild bundles it with its dependencies into one
// script that sets the global OrvalisNiivue.
export { Niivue, NVImage, SLICE_TYPE, SHOW_RENDER, MULTIPLANAR_TYPE, DRAG_MODE } from '@niivue/niivue';
