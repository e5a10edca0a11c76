/*
 * Builds the tree of live menu nodes from the static command rows and keeps it in step with the
 * window. Construction walks the rows once, linking each node to its parent and indexing it by id;
 * later signals from the window either re-evaluate the nodes' states or rebuild the Open Recent
 * entries. Lookups by id lead to a node, whose trigger runs the row's action or, without a row,
 * opens the path held as its title. The node lists hold plain pointers, while the two vectors of
 * the tree own the nodes.
 */
#include "ui/menu/menu_commands.hpp"

#include <QKeySequence>

#include "ui/app_window.hpp"
#include "ui/window_groups.hpp"

namespace ui {
namespace {

const QString recent_prefix = QStringLiteral("file.open_recent.");

}  // namespace

// ---- MenuCommandList -----------------------------------------------------------------------------------

void MenuCommandList::append(MenuCommand* command) {
  // The inserted range names the row's position after insertion, which is the count before the
  // push, so it must be announced before the list grows.
  beginInsertRows({}, count(), count());
  commands_.push_back(command);
  endInsertRows();
  Q_EMIT count_changed();
}

void MenuCommandList::truncate(int kept) {
  // Without this return, keeping 3 of 3 rows would announce the removal of rows 3 to 2, an invalid
  // range.
  if (kept >= count()) return;
  beginRemoveRows({}, kept, count() - 1);
  // Drops pointers only; the nodes stay alive until their owner destroys them.
  commands_.resize(kept);
  endRemoveRows();
  Q_EMIT count_changed();
}

// The list is flat: a valid parent is one of its rows, and rows have no children in this model.
// Submenus are reached through a node's own entries.
int MenuCommandList::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant MenuCommandList::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= count()) return {};
  MenuCommand* command = commands_[index.row()];
  if (role == KindRole) return command->kind();
  if (role == CommandRole) return QVariant::fromValue(command);
  return {};
}

QHash<int, QByteArray> MenuCommandList::roleNames() const {
  return {{KindRole, "kind"}, {CommandRole, "command"}};
}

// ---- MenuCommand ---------------------------------------------------------------------------------------

MenuCommand::MenuCommand(AppWindow& window, const CommandRow* row, MenuCommand* parent, QString id,
                         QString title)
    : window_(window),
      row_(row),
      parent_(parent),
      id_(std::move(id)),
      title_(std::move(title)),
      entries_(std::make_unique<MenuCommandList>()) {
  // Evaluated last, since it reads the row, the window and the parent's stored reachable state;
  // the parent must therefore be complete already.
  refresh();
}

void MenuCommand::refresh() {
  // While a modal dialog is shown no menu opens, so neither its entries nor their keys reach a command.
  const bool blocked = !parent_ && window_.modal_open();
  // Only a node without a parent is blocked directly. With a modal dialog open, a top menu becomes
  // disabled and unreachable, while an entry below it may stay enabled yet turns unreachable
  // through its parent.
  const bool enabled = !blocked && (!row_ || !row_->enabled || row_->enabled(window_));
  const bool checked = row_ && row_->checked && row_->checked(window_);
  const bool reachable = enabled && (!parent_ || parent_->reachable_);
  const bool enabled_changed = enabled != enabled_, checked_changed = checked != checked_,
             reachable_changed = reachable != reachable_;
  enabled_ = enabled;
  checked_ = checked;
  reachable_ = reachable;
  // Signalled after all three are stored, so that a reader sees one consistent node.
  if (enabled_changed) Q_EMIT this->enabled_changed();
  if (checked_changed) Q_EMIT this->checked_changed();
  if (reachable_changed) Q_EMIT this->reachable_changed();
}

void MenuCommand::set_title(const QString& title) {
  if (title == title_) return;
  title_ = title;
  Q_EMIT title_changed();
}

QString MenuCommand::keys() const { return row_ ? row_text(row_->keys) : QString(); }

QString MenuCommand::keys_text() const {
  return QKeySequence(keys(), QKeySequence::PortableText).toString(QKeySequence::NativeText);
}

int MenuCommand::kind() const { return int(row_ ? row_->kind : CommandKind::Entry); }

MenuEntry MenuCommand::entry() const {
  MenuEntry entry;
  entry.title = title_;
  entry.id = id_;
  entry.shortcut = keys_text();
  entry.enabled = enabled();
  entry.checkable = checkable();
  entry.checked = checked();
  entry.has_sub_entries = kind() == int(CommandKind::Menu) || kind() == int(CommandKind::RecentFiles) ||
                          kind() == int(CommandKind::Popup);
  entry.separator = kind() == int(CommandKind::Separator);
  return entry;
}

void MenuCommand::trigger() {
  // Checked here as well as in the views, because a caller can get here by id alone.
  if (!reachable()) return;
  if (!row_) {
    // An Open Recent row opens its path.
    window_.open_path_requested(title_);
    return;
  }
  if (row_->run) row_->run(window_);
}

void MenuCommand::choose() { window_.menu_entry_activated(entry()); }

// ---- MenuCommands --------------------------------------------------------------------------------------

MenuCommands::MenuCommands(AppWindow& window) : window_(window) {
  for (const CommandRow& row : command_rows()) {
    // An id not yet indexed yields null, and the row would then be filed as a top-level menu, so
    // parents have to precede their children in the table.
    MenuCommand* parent = row.parent.empty() ? nullptr : by_id_.value(row_text(row.parent));
    auto node = std::make_unique<MenuCommand>(window_, &row, parent, row_text(row.id), row_title(row));
    MenuCommand* command = node.get();
    nodes_.push_back(std::move(node));
    by_id_.insert(command->id(), command);
    if (parent)
      parent->entries()->append(command);
    else if (row.kind == CommandKind::Popup)
      viewport_menu_ = command;
    else
      menus_.push_back(command);
    if (!row.keys.empty()) keyed_.push_back(command);
    if (row.kind == CommandKind::RecentFiles) recent_menu_ = command;
  }
  // Fills the submenu with the paths already present; the connection below covers only later
  // changes.
  follow_recent_files();
  // Context object for the connections, whose lambdas capture this. It is the last member
  // declared, so it is destroyed first and the connections end before the nodes go.
  links_ = std::make_unique<QObject>();
  QObject::connect(window_.documents(), &DocumentsGroup::recent_files_changed, links_.get(),
                   [this] { follow_recent_files(); });
  follow_state_inputs(window_, command_state_inputs(), links_.get(), [this] { refresh(); });
}

MenuCommands::~MenuCommands() = default;

void MenuCommands::refresh() {
  // Rows come parents first, and the Open Recent rows after their menu: each node reads its parent's
  // state of this pass.
  for (const auto& node : nodes_) node->refresh();
  for (const auto& node : recent_) node->refresh();
}

// Reuses nodes by position. Going from 3 paths to 5 retitles rows 0 to 2 and appends ids ending in
// 3 and 4; going from 5 to 2 retitles two rows and drops the last three.
void MenuCommands::follow_recent_files() {
  if (!recent_menu_) return;
  const QStringList paths = window_.recent_files();
  const auto kept = qsizetype(std::min(std::size_t(paths.size()), recent_.size()));
  // The title is also the path that trigger opens, so this redirects the entry while its id stays
  // the same.
  for (qsizetype i = 0; i < kept; ++i) recent_[std::size_t(i)]->set_title(paths[i]);
  // The model lets go of the surplus rows before their nodes are destroyed below, so views never
  // see a dangling pointer.
  recent_menu_->entries()->truncate(int(kept));
  while (recent_.size() > std::size_t(kept)) {
    // Unindexed first, because the id is read from the node that the next line destroys.
    by_id_.remove(recent_.back()->id());
    recent_.pop_back();
  }
  for (qsizetype i = kept; i < paths.size(); ++i) {
    auto node = std::make_unique<MenuCommand>(window_, nullptr, recent_menu_,
                                              recent_prefix + QString::number(i), paths[i]);
    by_id_.insert(node->id(), node.get());
    recent_menu_->entries()->append(node.get());
    recent_.push_back(std::move(node));
  }
}

MenuCommand* MenuCommands::find(const QString& id) const { return by_id_.value(id); }

QList<MenuEntry> MenuCommands::sub_entries(const MenuEntry& entry) const {
  QList<MenuEntry> result;
  if (entry.id.isEmpty()) {
    for (MenuCommand* menu : menus_) result.push_back(menu->entry());
    return result;
  }
  if (MenuCommand* command = find(entry.id))
    for (MenuCommand* child : command->entries()->commands()) result.push_back(child->entry());
  return result;
}

void MenuCommands::activate(const MenuEntry& entry) const {
  if (MenuCommand* command = find(entry.id)) command->trigger();
}

}  // namespace ui
