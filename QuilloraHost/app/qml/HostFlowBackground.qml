import QtQuick
import Quillora.Look

// The windows' background: the deck colour with two faint accent glows, top right and bottom left.
Canvas {
    id: root
    onWidthChanged: requestPaint()
    onHeightChanged: requestPaint()

    function glow(ctx, x, y, radius, alpha) {
        const c = HostDeck.accent
        const g = ctx.createRadialGradient(x, y, 0, x, y, radius)
        g.addColorStop(0, Qt.rgba(c.r, c.g, c.b, alpha))
        g.addColorStop(1, Qt.rgba(c.r, c.g, c.b, 0))
        ctx.fillStyle = g
        ctx.fillRect(0, 0, width, height)
    }

    onPaint: {
        const ctx = getContext("2d")
        ctx.fillStyle = HostDeck.deck
        ctx.fillRect(0, 0, width, height)
        glow(ctx, width * 0.85, 0, 260, 0.16)
        glow(ctx, width * 0.1, height, 220, 0.10)
    }
}
