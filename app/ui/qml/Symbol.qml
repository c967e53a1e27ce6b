// A system symbol from the app's icon table (its `name`), drawn in one colour.
import QtQuick
import Quillor.Ui

SymbolItem {
    property color tint: UiColors.primary
    property int size: 14

    color: tint
    implicitWidth: size
    implicitHeight: size
}
