import QtQuick

// A small Wi-Fi sign (a dot under two arcs) in one colour; stands in for the system symbol.
Canvas {
    id: root
    property color color: "white"
    width: 16
    height: 12
    onColorChanged: requestPaint()
    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        const cx = width / 2, cy = height - 1.5
        ctx.fillStyle = root.color
        ctx.beginPath()
        ctx.arc(cx, cy, 1.6, 0, 2 * Math.PI)
        ctx.fill()
        ctx.strokeStyle = root.color
        ctx.lineWidth = 1.8
        ctx.lineCap = "round"
        for (const r of [height * 0.45, height * 0.82]) {
            ctx.beginPath()
            ctx.arc(cx, cy, r, -Math.PI * 0.75, -Math.PI * 0.25)
            ctx.stroke()
        }
    }
}
