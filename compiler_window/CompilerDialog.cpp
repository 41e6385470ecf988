#include "compiler_window/CompilerDialog.h"

#include <QComboBox>
#include <QFont>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "compiler_window/CompilerTexts.h"
#include "base/ControlState.h"

namespace tessivo {
namespace {

constexpr int kFileListRows = 5;

QFont bold_sans_font() {
  QFont font(QStringLiteral("Sans Serif"));
  font.setStyleHint(QFont::SansSerif);
  font.setBold(true);
  return font;
}

QFont small_serif_font() {
  QFont font(QStringLiteral("Serif"));
  font.setStyleHint(QFont::Serif);
  font.setPointSize(8);
  return font;
}

QPushButton* make_button(QWidget* parent, const char* object_name, const char* text) {
  auto* button = new QPushButton(QString::fromLatin1(text), parent);
  button->setObjectName(QString::fromLatin1(object_name));
  button->setFont(bold_sans_font());
  // No button answers the Enter key on its own: every action is an explicit click.
  button->setAutoDefault(false);
  button->setFixedWidth(button->fontMetrics().horizontalAdvance(button->text()) + 18);
  return button;
}

}  // namespace

CompilerDialog::CompilerDialog(ControlState& state)
    : QDialog(nullptr), state_(state), session_(state) {
  setObjectName(QStringLiteral("Dialog16"));
  setWindowTitle(QString::fromLatin1(kCompilerCaption));
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  // A helper window: closing it must not end a host that has no other window open.
  setAttribute(Qt::WA_QuitOnClose, false);
  setFixedSize(kCompilerWindowWidth, kCompilerWindowHeight);
  build_controls();
  refresh_file_list();
  connect(this, &QDialog::finished, this, [this] { session_.close(); });
  show_session();
}

void CompilerDialog::build_controls() {
  load_ = make_button(this, "Command3", kLoadText);
  save_ = make_button(this, "Command4", kSaveText);
  delete_ = make_button(this, "Command5", kDeleteText);
  compile_ = make_button(this, "Command1", kCompileText);

  current_file_label_ = new QLabel(QString::fromLatin1(kCurrentFileText), this);
  current_file_label_->setObjectName(QStringLiteral("Label3"));
  current_file_label_->setFont(bold_sans_font());

  current_file_ = new QLineEdit(this);
  current_file_->setObjectName(QStringLiteral("Text4"));
  current_file_->setReadOnly(true);
  current_file_->setAlignment(Qt::AlignCenter);
  current_file_->setStyleSheet(QStringLiteral("QLineEdit { color: yellow; background: blue; }"));

  files_ = new QListWidget(this);
  files_->setObjectName(QStringLiteral("File1"));
  files_->setSelectionMode(QAbstractItemView::SingleSelection);
  files_->setFixedHeight(files_->fontMetrics().height() * kFileListRows + 2 * files_->frameWidth() +
                         4);

  examples_ = new QComboBox(this);
  examples_->setObjectName(QStringLiteral("Combo1"));
  for (const char* example : statement_examples()) examples_->addItem(QString::fromLatin1(example));
  examples_->setCurrentIndex(0);

  editor_ = new QPlainTextEdit(this);
  editor_->setObjectName(QStringLiteral("Text1"));
  editor_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  editor_->setStyleSheet(QStringLiteral("QPlainTextEdit { color: blue; }"));
  editor_->setToolTip(QString::fromStdString(command_summary()));

  output_ = new QPlainTextEdit(this);
  output_->setObjectName(QStringLiteral("Text2"));
  output_->setReadOnly(true);
  output_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  output_->setFont(small_serif_font());
  output_->setStyleSheet(QStringLiteral("QPlainTextEdit { color: #000080; }"));

  auto* top = new QHBoxLayout;
  top->setSpacing(4);
  for (QWidget* widget : {static_cast<QWidget*>(load_), static_cast<QWidget*>(save_),
                          static_cast<QWidget*>(delete_), static_cast<QWidget*>(compile_)}) {
    top->addWidget(widget);
  }
  top->addSpacing(8);
  top->addWidget(current_file_label_);
  top->addWidget(current_file_, 1);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(6, 6, 6, 6);
  column->setSpacing(5);
  column->addLayout(top);
  column->addWidget(files_);
  column->addWidget(examples_);
  column->addWidget(editor_, 4);
  column->addWidget(output_, 5);

  connect(load_, &QPushButton::clicked, this, [this] { on_load(); });
  connect(save_, &QPushButton::clicked, this, [this] { on_save(); });
  connect(delete_, &QPushButton::clicked, this, [this] { on_delete(); });
  connect(compile_, &QPushButton::clicked, this, [this] { on_compile(); });
  connect(editor_, &QPlainTextEdit::textChanged, this, [this] { on_editor_changed(); });
  connect(files_, &QListWidget::itemSelectionChanged, this, [this] { on_selection_changed(); });
}

std::string CompilerDialog::selected_file() const {
  const QList<QListWidgetItem*> selected = files_->selectedItems();
  if (selected.isEmpty()) return std::string();
  return selected.front()->text().toLocal8Bit().toStdString();
}

void CompilerDialog::refresh_file_list() {
  const QString keep = QString::fromLocal8Bit(selected_file().c_str());
  const QSignalBlocker blocker(files_);
  files_->clear();
  for (const std::string& name : list_script_files(state_.working_folder)) {
    files_->addItem(QString::fromLocal8Bit(name.c_str()));
  }
  if (keep.isEmpty()) return;
  const QList<QListWidgetItem*> found = files_->findItems(keep, Qt::MatchExactly);
  if (!found.isEmpty()) files_->setCurrentItem(found.front());
}

void CompilerDialog::on_load() {
  session_.load(selected_file());
  show_session();
}

void CompilerDialog::on_save() {
  if (session_.save(selected_file())) refresh_file_list();
  show_session();
}

void CompilerDialog::on_delete() {
  if (session_.remove(selected_file())) refresh_file_list();
  show_session();
}

void CompilerDialog::on_compile() {
  session_.compile();
  show_session();
}

void CompilerDialog::on_editor_changed() {
  if (showing_session_) return;
  session_.edit(editor_bytes(editor_->toPlainText()));
  compile_->setEnabled(session_.compile_enabled());
}

void CompilerDialog::on_selection_changed() {
  current_file_->setText(QString::fromLocal8Bit(selected_file().c_str()));
}

void CompilerDialog::show_session() {
  showing_session_ = true;
  const QString editor_text = editor_widget_text(session_.editor_text());
  if (editor_->toPlainText() != editor_text) editor_->setPlainText(editor_text);
  QString output = session_.output();
  output.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  if (output_->toPlainText() != output) output_->setPlainText(output);
  compile_->setEnabled(session_.compile_enabled());
  showing_session_ = false;
}

void CompilerDialog::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

}  // namespace tessivo
