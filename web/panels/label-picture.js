// A label's picture as the multiviewer shows it, drawn from the bitmap the
// server sends (base64 of the label's flash page).

// 256 x 16 pixels, 32 bytes a row, the most significant bit leftmost. Row 0
// starts with the 4 header bytes (byte 0 is half the background width),
// which are not pixels.
const LABEL_WIDTH = 256;
const LABEL_HEIGHT = 16;
const ROW_BYTES = 32;
const HEADER_PIXELS = 32;
const BOX_RGB = [0, 0, 0];
const PICTURE_RGB = [0x70, 0x70, 0x70]; // stands for the source picture around the label

function decodeBitmap(base64) {
    try {
        const bytes = Uint8Array.from(atob(base64 || ''), (c) => c.charCodeAt(0));
        return bytes.length === ROW_BYTES * LABEL_HEIGHT ? bytes : null;
    } catch (error) {
        return null;
    }
}

function parseColour(text) {
    const match = /^#([0-9a-f]{6})$/i.exec(text || '');
    const value = match ? parseInt(match[1], 16) : 0xffffff;
    return [value >> 16, (value >> 8) & 0xff, value & 0xff];
}

// Draws the label into a 256 x 16 canvas: the background box in black, the
// ink in the label's colour, grey around it. CSS scales the canvas up by
// whole pixels.
export function drawLabel(canvas, label) {
    const context = canvas.getContext('2d');
    const image = context.createImageData(LABEL_WIDTH, LABEL_HEIGHT);
    const bits = label ? decodeBitmap(label.bitmap) : null;
    const ink = parseColour(label && label.colour);
    const box = bits ? Math.min(2 * bits[0], LABEL_WIDTH) : 0;
    const pixels = image.data;
    for (let y = 0; y < LABEL_HEIGHT; y++) {
        for (let x = 0; x < LABEL_WIDTH; x++) {
            let rgb = x < box ? BOX_RGB : PICTURE_RGB;
            const header = y === 0 && x < HEADER_PIXELS;
            if (x < box && !header && (bits[y * ROW_BYTES + (x >> 3)] >> (7 - (x & 7))) & 1)
                rgb = ink;
            const i = (y * LABEL_WIDTH + x) * 4;
            pixels[i] = rgb[0];
            pixels[i + 1] = rgb[1];
            pixels[i + 2] = rgb[2];
            pixels[i + 3] = 255;
        }
    }
    context.putImageData(image, 0, 0);
}
